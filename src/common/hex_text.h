// Numbers as the helper's messages show codes and flags.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

// Lower-case hexadecimal digits of `value`, zero-padded to at least
// `width`, without a prefix: hex_text(5, 8) is "00000005".
std::string hex_text(std::uint64_t value, int width = 1);

}  // namespace zel
