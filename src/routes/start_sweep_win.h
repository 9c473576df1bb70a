// The service's own sweep of the split-default routes a core of its last
// run left, pointing at a tunnel that is gone. It runs beside the pipe
// server, which serves from the start: meanwhile "tarn-start" and the route
// commands are answered busy (sweep_gate.h). The whole sweep, its route.exe
// runs included, has a budget; past it the sweep is left behind on its own
// thread (which holds nothing anyone waits for, nor anything of its
// starter's) and the commands are served
// again. A sweep that fails is tried again now and then while no core runs;
// routes that still cannot be removed are reported once to the Application
// log.
//
// Threads: "route-sweep-watch", started by start() and ended by the
// destructor (at once when `stop` is set), runs the attempts and the pauses
// between them; each attempt runs on a "route-sweep" thread of its own,
// which only it waits for and which may outlive it.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/win/handle_win.h"
#include "routes/route_command_win.h"
#include "routes/sweep_gate.h"

namespace zel {

struct StartSweepOptions {
  // The whole of one attempt, from its listing to its last deletion.
  std::chrono::milliseconds budget{std::chrono::seconds(60)};
  // Between a failed attempt and the next, and how many more at most.
  std::chrono::milliseconds retry_every{std::chrono::seconds(60)};
  int retries = 10;
  // Whether a core runs now: no further attempt meanwhile (its routes are
  // not left from before).
  std::function<bool()> core_runs;
  RouteCalls calls;
};

class StartSweep {
 public:
  // Marks the sweep in `gate` (so that the pipe may serve at once) and
  // starts it. The gate must outlive the returned object. Logs "service-start: route-cleanup removed={n}" or
  // "... failed: {err}" as an attempt ends ("service-start retry: ..." for
  // later ones), "service-start: route-cleanup still running after {t};
  // left behind" past the budget.
  static std::unique_ptr<StartSweep> start(HANDLE stop, SweepGate& gate, StartSweepOptions options = {});

  StartSweep(const StartSweep&) = delete;
  StartSweep& operator=(const StartSweep&) = delete;
  // Waits for the watching thread, which ends once `stop` is set.
  ~StartSweep();

 private:
  explicit StartSweep(win::UniqueHandle watcher) : watcher_(std::move(watcher)) {}
  win::UniqueHandle watcher_;
};

}  // namespace zel
