// The helper as a running Windows service: the entry the Service Control
// Manager calls, the control handler, and the stop sequence that ends every
// core the service launched before it reports itself stopped.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "brand/brand_config_win.h"
#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "core/core_stop_win.h"
#include "core/core_table_win.h"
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

// How long the process waits, once the manager has seen SERVICE_STOPPED, for
// the service thread to log "service stopped" and shut its runtime down.
constexpr DWORD SERVICE_FINISH_GRACE_MS = 5000;

// Set when service_main returns. Never destroyed: the dispatcher's caller
// may still wait on it while the process winds down.
HANDLE service_finished() {
  static const win::UniqueHandle& finished = *new win::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return finished.get();
}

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

// `started_as` is the name the manager started the service by; the brand
// (whose serviceName it is, normally) is read only once the service has
// reported itself running, since reading it may wait for a held sidecar.
Status run_service(const std::wstring& started_as) {
  set_log_failure_reporter(&report_log_failure_event);
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return win::last_error("CreateEventW").prefixed("stop channel: ");
  auto owned = std::make_unique<StopChannel>(StopChannel{std::move(stop)});
  SERVICE_STATUS_HANDLE status = RegisterServiceCtrlHandlerExW(started_as.c_str(), &control_handler, owned.get());
  if (status == nullptr) return scm_error("RegisterServiceCtrlHandlerExW");
  // Never freed from here: the dispatcher may call the handler until the
  // process ends.
  StopChannel* channel = owned.release();

  if (auto running = report(status, SERVICE_RUNNING); !running) {
    (void)report(status, SERVICE_STOPPED, ServiceExit::running_not_reported);
    return std::move(running).error();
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
    (void)report(status, SERVICE_STOPPED, ServiceExit::brand_unreadable);
    return {};
  }

  auto built = service_host().start_runtime();
  if (!built) {
    (void)report(status, SERVICE_STOPPED, ServiceExit::runtime_not_built);
    return std::move(built).error();
  }
  std::unique_ptr<Runtime> runtime = std::move(built).value();
  // The routes the last run's core left go beside the pipe, which serves at
  // once; starts and route commands are answered busy meanwhile.
  StartSweepOptions sweep;
  sweep.core_runs = [] { return !core_table().lock()->empty(); };
  const std::unique_ptr<StartSweep> sweeper = StartSweep::start(channel->stop.get(), std::move(sweep));
  runtime->serve_pipe_until(channel->stop.get());
  // No new client from here. A request already being served may still start
  // a core after the stop sequence; its kill-on-close job ends it with the
  // process.
  stop_cores();

  if (auto stopped = report(status, SERVICE_STOPPED); !stopped) return std::move(stopped).error();
  log_line("service stopped");
  // The sweep's watcher (ended by the stop) and the runtime go with this
  // scope, after the commands still running: the process waits for that at
  // most SERVICE_FINISH_GRACE_MS.
  return {};
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  // The manager names the service it starts: the brand is not read yet.
  const std::wstring started_as = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : L"";
  if (auto ran = run_service(started_as); !ran) {
    const std::string detail = ran.error().long_form();
    log_line("run_service error: " + detail);
    report_service_event_as(win::to_utf8(started_as), ServiceEvent::run_service_error, detail);
  }
  SetEvent(service_finished());
}

}  // namespace

ServiceHost& service_host() {
  static ServiceHost host;
  return host;
}

void stop_cores() {
  CoreMap taken;
  {
    auto cores = core_table().lock();
    for (auto& [pid, core] : *cores) {
      if (auto stopped = stop_and_confirm(core.child.process.get()); stopped) {
        log_line("service-stop: core exited pid=" + std::to_string(pid));
      } else {
        log_line("service-stop: pid=" + std::to_string(pid) + " error=" + stopped.error().message() +
                 "; closing kill-on-close job");
      }
    }
    taken = cores.take_all();
  }
  // Outside the table's lock: a guard's release may wait for the engine.
  taken.clear();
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
  (void)service_finished();  // created before the service thread can need it
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return scm_error("StartServiceCtrlDispatcherW");
  // The call returns once the manager has seen SERVICE_STOPPED; the service
  // thread may still be logging "service stopped".
  WaitForSingleObject(service_finished(), SERVICE_FINISH_GRACE_MS);
  return {};
}

}  // namespace zel
