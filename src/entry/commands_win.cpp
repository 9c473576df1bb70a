#include "entry/commands_win.h"

#include "core/core_launch_win.h"
#include "core/core_stop_win.h"
#include "core/guard_status_win.h"
#include "core/reaper_win.h"
#include "routes/route_command_win.h"

namespace zel {

std::span<const Command> helper_commands() {
  // In protocol order; a command not listed is answered "unimplemented cmd".
  // Every command but ping waits for processes or the core table's lock.
  static constexpr Command kCommands[] = {
      {"ping", &ping_command, false},          {"tarn-start", &launch_core, true},
      {"tarn-stop", &stop_core_command, true}, {"tun-status", &guard_status, true},
      {"route-del", &route_del_command, true}, {"route-cleanup", &route_cleanup_command, true},
  };
  return kCommands;
}

}  // namespace zel
