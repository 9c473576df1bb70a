#include "control/commands_win.h"

namespace zel {

std::span<const Command> helper_commands() {
  // In protocol order; a command not listed is answered "unimplemented cmd".
  static constexpr Command kCommands[] = {
      {"ping", &ping_command},
  };
  return kCommands;
}

}  // namespace zel
