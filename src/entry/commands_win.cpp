#include "entry/commands_win.h"

#include "control/command_pool_win.h"
#include "core/core_launch_win.h"
#include "core/core_stop_win.h"
#include "core/guard_status_win.h"
#include "core/reaper_win.h"
#include "routes/route_command_win.h"
#include "routes/sweep_gate.h"

namespace zel {

namespace {

// A command that makes or removes routes, turned away while the service
// sweeps the routes left from before its start (routes/sweep_gate.h).
template <Response (*run)(const Request&, const ClientIdentity&)>
Response apart_from_sweeps(const Request& request, const ClientIdentity& client) {
  if (!sweep_gate().enter()) return refuse_request(request.cmd, client, SWEEP_BUSY);
  struct Leave {
    ~Leave() { sweep_gate().leave(); }
  } const leave;
  return run(request, client);
}

}  // namespace

std::span<const Command> helper_commands() {
  // In protocol order; a command not listed is answered "unimplemented cmd".
  // Every command but ping waits for processes or the core table's lock.
  // Those that change the system log who asked for them.
  static constexpr Command kCommands[] = {
      {"ping", &without_client<&ping_command>, false, false},
      // Opens the core's program file, which users may read: in a lane.
      {"tarn-start", &apart_from_sweeps<&launch_core>, true, true, CommandLane::core_start},
      {"tarn-stop", &stop_core_command, true, true},
      {"tun-status", &without_client<&guard_status>, true, false},
      // Run route.exe, which users may read: in a lane.
      {"route-del", &apart_from_sweeps<&route_del_command>, true, true, CommandLane::routes},
      {"route-cleanup", &apart_from_sweeps<&route_cleanup_command>, true, true, CommandLane::routes},
  };
  return kCommands;
}

}  // namespace zel
