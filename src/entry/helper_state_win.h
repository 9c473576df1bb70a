// The helper's long-lived state, with one owner (the Runtime), and the map
// of every thread the helper starts.
//
// State, all here:
// - `cores`: the cores launched, the reaper and the core-log writer
//   (core/core_supervisor_win.h);
// - `routes`: where route.exe is found;
// - `sweeps`: the gate between the service's route sweeps and the commands
//   that make or remove routes (routes/sweep_gate.h);
// - `refusals`: the bound of refused requests (logging/request_record_win.h).
// The helper log (log_line) and the Application log stay process-wide, as
// logging is; the brand is read once per process.
//
// Threads (who starts / who ends / what it touches):
// - the service thread: the Service Control Manager / returns after the
//   stop sequence / the Runtime it builds;
// - the first io worker: Runtime::start / ~Runtime / the pipe server's
//   connections, never waiting;
// - the other io workers: the first overlap of connections / ~Runtime /
//   the same;
// - the command threads and the lanes' threads ("tarn-start", route
//   commands): the CommandPool, as commands come / ~CommandPool, after the
//   commands running end / this state, through `commands()`;
// - "tun-core-reaper" and "core-log-writer": `cores`, at the first start and
//   capture / `cores.end_threads()` (the service's stop sequence) or
//   ~HelperState / the core table; the core log;
// - "core-log-stdout", "core-log-stderr", two per core: the launch / the
//   end of the core's output / the writer's queue only;
// - "refusal-log": `refusals`, at the first refusal / ~HelperState / that
//   bound;
// - "route-sweep-watch": the service, at its start / ~StartSweep, at once
//   when the service stops / `sweeps`; each of its attempts runs on a
//   "route-sweep" thread that may be left behind past its budget, holding
//   only its own copy of `routes` (route.exe runs are bounded);
// - "helper-log-upkeep": the helper log / never (process-wide, as the log).
// A command still running when the service has stopped ends with the
// process: the Runtime, and this state with it, is destroyed after
// SERVICE_STOPPED, by then nothing of it is needed.
#pragma once

#include <filesystem>
#include <vector>

#include "core/core_supervisor_win.h"
#include "logging/request_record_win.h"
#include "protocol/dispatch.h"
#include "routes/route_command_win.h"
#include "routes/sweep_gate.h"

namespace zel {

// What tests replace; production uses the defaults.
struct HelperSeams {
  SupervisionCalls supervision;
  RouteCalls routes;
};

class HelperState {
 public:
  // `core_log` is where the cores' output goes.
  HelperState(std::filesystem::path core_log, HelperSeams seams = {});
  HelperState(const HelperState&) = delete;
  HelperState& operator=(const HelperState&) = delete;

  // Every protocol command this build answers, bound to this state. A
  // command not listed is answered "unimplemented cmd".
  std::span<const Command> commands() const { return commands_; }

  RefusalLog refusals;
  SweepGate sweeps;
  RouteCalls routes;
  // Declared after what its commands use beside it: ended first.
  CoreSupervisor cores;

 private:
  std::vector<Command> commands_;
};

}  // namespace zel
