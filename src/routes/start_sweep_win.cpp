#include "routes/start_sweep_win.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/duration_text.h"
#include "common/win/thread_win.h"
#include "common/win/wait_ms_win.h"
#include "logging/log_line_win.h"
#include "logging/service_event_win.h"
#include "routes/route_command_win.h"
#include "routes/sweep_gate.h"

namespace zel {

namespace {

// A sweep that ends a little after its budget, killing its last route.exe,
// is not left behind for that.
constexpr std::chrono::milliseconds KILL_GRACE{2000};

// One attempt as its thread leaves it: shared, since the attempt may
// outlive the one who waits for it.
struct Attempt {
  win::UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  bool failed = false;
  std::string detail;  // what could not be done
};

enum class Ended { swept, failed, left_behind, stopped };

void sweep(Attempt& attempt, const RouteCalls& calls, const std::string& when,
           std::chrono::steady_clock::time_point deadline) {
  SweepShortfall shortfall;
  const Result<std::uint32_t> removed =
      sweep_split_default_routes(calls, ROUTE_EXE_BOUND, nullptr, deadline, &shortfall);
  log_line(sweep_entry(when, removed));
  if (!removed) {
    attempt.failed = true;
    attempt.detail = removed.error().message();
  } else if (!shortfall.routes.empty()) {
    attempt.failed = true;
    for (const std::string& route : shortfall.routes) attempt.detail += (attempt.detail.empty() ? "" : "; ") + route;
  }
}

// Runs one attempt on a thread of its own and waits for it, within the
// budget, or until `stop`.
Ended run_attempt(const std::string& when, HANDLE stop, const StartSweepOptions& options, std::string& detail) {
  auto attempt = std::make_shared<Attempt>();
  const auto deadline = std::chrono::steady_clock::now() + options.budget;
  if (!attempt->done) {
    sweep(*attempt, options.calls, when, deadline);  // no event to wait on: sweep here
  } else if (!win::start_named_thread(L"route-sweep", [attempt, calls = options.calls, when, deadline] {
               sweep(*attempt, calls, when, deadline);
               SetEvent(attempt->done.get());
             })) {
    sweep(*attempt, options.calls, when, deadline);
    SetEvent(attempt->done.get());
  }
  if (attempt->done) {
    const HANDLE waits[] = {attempt->done.get(), stop};
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, win::wait_ms(options.budget + KILL_GRACE));
    if (woken == WAIT_OBJECT_0 + 1) return Ended::stopped;
    if (woken != WAIT_OBJECT_0) {
      // Stalled where no bound reaches (the open of route.exe): what it
      // still does is logged as it does it.
      log_line(when + ": route-cleanup still running after " + duration_text(options.budget) + "; left behind");
      detail = "the sweep did not end within " + duration_text(options.budget);
      return Ended::left_behind;
    }
  }
  detail = attempt->detail;
  return attempt->failed ? Ended::failed : Ended::swept;
}

void watch(HANDLE stop, SweepGate& gate, const StartSweepOptions& options) {
  std::string detail;
  Ended ended = run_attempt("service-start", stop, options, detail);
  gate.end_sweep();
  if (ended != Ended::failed) return;
  for (int retry = 0; retry < options.retries && ended != Ended::swept; ++retry) {
    if (WaitForSingleObject(stop, win::wait_ms(options.retry_every)) != WAIT_TIMEOUT) return;
    if (!gate.begin_sweep()) continue;  // a start or route command runs: next time
    if (options.core_runs && options.core_runs()) {
      gate.end_sweep();
      continue;
    }
    std::string again;
    const Ended now = run_attempt("service-start retry", stop, options, again);
    gate.end_sweep();
    if (now == Ended::stopped) return;
    ended = now;
    detail = std::move(again);
    if (ended == Ended::left_behind) break;
  }
  if (ended != Ended::swept) report_service_event(ServiceEvent::routes_left, detail);
}

}  // namespace

std::unique_ptr<StartSweep> StartSweep::start(HANDLE stop, SweepGate& gate, StartSweepOptions options) {
  // Before the pipe serves: no command starts between here and the sweep.
  gate.begin_sweep();
  auto watcher = win::start_thread([stop, &gate, options = std::move(options)] { watch(stop, gate, options); },
                                   L"route-sweep-watch");
  if (!watcher) {
    // No thread to sweep beside the pipe: the routes stay until a client's
    // route-cleanup, and nobody is turned away for a sweep that never runs.
    gate.end_sweep();
    log_line("service-start: route-cleanup failed: " + watcher.error().message());
    return nullptr;
  }
  return std::unique_ptr<StartSweep>(new StartSweep(std::move(watcher).value()));
}

StartSweep::~StartSweep() { WaitForSingleObject(watcher_.get(), INFINITE); }

}  // namespace zel
