// The helper as a running Windows service: the entry the Service Control
// Manager calls, the control handler, and the stop sequence: every core the
// service launched is ended, then the reaper and the core-log writer, and
// "service stopped" logged, before the service reports itself stopped. The
// process may end at once after that.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brand/brand_config_win.h"
#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "entry/modes_win.h"
#include "entry/runtime_win.h"
#include "entry/scm_error_win.h"
#include "entry/service_control_win.h"
#include "logging/log_line_win.h"
#include "logging/service_event_win.h"
#include "rolling_log/helper_log_win.h"
#include "routes/start_sweep_win.h"

namespace zel {

namespace {

// The only two statuses the service reports: no pending states, no hints.
// A stop that nobody asked for is reported as a failure, so that the
// manager's recovery acts on it.
Status report(SERVICE_STATUS_HANDLE handle, DWORD state, ServiceExit exit = ServiceExit::stopped) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  if (exit != ServiceExit::stopped) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit);
  }
  if (!SetServiceStatus(handle, &status)) return scm_error("SetServiceStatus");
  return {};
}

// A service's standard error goes nowhere: a log that cannot be written is
// reported where an operator looks.
void report_log_failure_event(std::string_view detail) { report_service_event(ServiceEvent::log_write_failed, detail); }

// How a run ended: the exit to report, the error to log before that, and
// the runtime, kept past SERVICE_STOPPED (destroying it waits for the
// commands still running, none of which is needed any more).
struct RunEnd {
  ServiceExit exit = ServiceExit::stopped;
  std::optional<Error> error;
  std::unique_ptr<Runtime> runtime;
};

void log_run_error(const std::wstring& started_as, const Error& error) {
  const std::string detail = error.long_form();
  log_line("run_service error: " + detail);
  report_service_event_as(win::to_utf8(started_as), ServiceEvent::run_service_error, detail);
}

// `started_as` is the name the manager started the service by; the brand
// (whose serviceName it is, normally) is read only once the service has
// reported itself running, since reading it may wait for a held sidecar.
RunEnd run_service(SERVICE_STATUS_HANDLE status, const StopChannel& channel, const std::wstring& started_as) {
  if (auto running = report(status, SERVICE_RUNNING); !running) {
    return {ServiceExit::running_not_reported, std::move(running).error(), nullptr};
  }
  log_line("service running");
  log_line(brand_sidecar_state());
  // A sidecar that exists but cannot be read: never the default brand
  // (another pipe, another log folder, this one's pipe name free to
  // squat). A failure of its own, so that the recovery tries again; the
  // entry goes to the default brand's log folder.
  if (const auto& brand = brand_load(); !brand) {
    log_line("run_service error: " + brand.error().message());
    report_service_event_as(win::to_utf8(started_as), ServiceEvent::brand_unreadable, brand.error().message());
    return {ServiceExit::brand_unreadable, std::nullopt, nullptr};
  }

  auto built = service_host().start_runtime();
  if (!built) return {ServiceExit::runtime_not_built, std::move(built).error(), nullptr};
  RunEnd end{ServiceExit::stopped, std::nullopt, std::move(built).value()};
  HelperState& state = end.runtime->state();
  {
    // The routes the last run's core left go beside the pipe, which serves
    // at once; starts and route commands are answered busy meanwhile.
    StartSweepOptions sweep;
    sweep.core_runs = [&state] { return !state.cores.table().lock().empty(); };
    sweep.calls = state.routes;
    const std::unique_ptr<StartSweep> sweeper = StartSweep::start(channel.stop.get(), state.sweeps, std::move(sweep));
    end.runtime->serve_pipe_until(channel.stop.get());
  }  // the sweep's watcher ends with the stop
  // No new client from here. A start already past its reaper check when the
  // threads end still runs its core; the kill-on-close job ends it with the
  // process. Later ones are refused.
  state.cores.stop_all();
  state.cores.end_threads();
  log_line("service stopped");
  return end;
}

// Everything is logged before SERVICE_STOPPED is reported: the process may
// end as soon as the manager has seen it.
void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  // The manager names the service it starts: the brand is not read yet.
  const std::wstring started_as = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : L"";
  set_log_failure_reporter(&report_log_failure_event);
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return log_run_error(started_as, win::last_error("CreateEventW").prefixed("stop channel: "));
  auto owned = std::make_unique<StopChannel>(StopChannel{std::move(stop)});
  SERVICE_STATUS_HANDLE status = RegisterServiceCtrlHandlerExW(started_as.c_str(), &control_handler, owned.get());
  if (status == nullptr) return log_run_error(started_as, scm_error("RegisterServiceCtrlHandlerExW"));
  // Never freed from here: the dispatcher may call the handler until the
  // process ends.
  const StopChannel* channel = owned.release();

  RunEnd end = run_service(status, *channel, started_as);
  if (end.error) log_run_error(started_as, *end.error);
  if (auto stopped = report(status, SERVICE_STOPPED, end.exit); !stopped) log_run_error(started_as, stopped.error());
}

}  // namespace

ServiceHost& service_host() {
  static ServiceHost host;
  return host;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Never blocks; a second stop while stopping sets the event again.
      SetEvent(static_cast<StopChannel*>(context)->stop.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;  // the manager keeps the last status
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

Status run_service_dispatcher() {
  // An own-process service's name in the table is not consulted (the
  // manager starts the one service of the process), so the brand, whose
  // sidecar may be held, is not read before the dispatcher runs.
  std::wstring name = L"zel-tun-helper";
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &service_main}, {nullptr, nullptr}};
  // Returns once the manager has seen SERVICE_STOPPED: by then the stop
  // sequence is done.
  if (!StartServiceCtrlDispatcherW(table)) return scm_error("StartServiceCtrlDispatcherW");
  return {};
}

}  // namespace zel
