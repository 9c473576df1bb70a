// How a core's exit code reads in the helper log.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

// "exit code: {code}": decimal, or for codes with the high bit set
// (exceptions such as 0xC0000005) "0x" and lower-case hex without padding.
std::string exit_status_text(std::uint32_t code);

}  // namespace zel
