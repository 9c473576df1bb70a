/*
 * Formats exit codes by their top bit: 1 gives "exit code: 1", 0xC0000005 gives "exit code:
 * 0xc0000005".
 */
#include "core/exit_status.h"

#include <cstdio>

namespace zel {

std::string exit_status_text(std::uint32_t code) {
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
  return std::string("exit code: ") + hex;
}

}  // namespace zel
