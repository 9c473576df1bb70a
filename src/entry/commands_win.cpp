#include "entry/commands_win.h"

#include "core/core_launch_win.h"
#include "core/core_stop_win.h"
#include "core/reaper_win.h"
#include "routes/route_command_win.h"

namespace zel {

std::span<const Command> helper_commands() {
  // In protocol order; a command not listed is answered "unimplemented cmd".
  static constexpr Command kCommands[] = {
      {"ping", &ping_command},       {"tarn-start", &launch_core},      {"tarn-stop", &stop_core_command},
      {"tun-status", &guard_status}, {"route-del", &route_del_command}, {"route-cleanup", &route_cleanup_command},
  };
  return kCommands;
}

}  // namespace zel
