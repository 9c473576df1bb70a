// The clock of log entries and log names: milliseconds since 1970 UTC.
#pragma once

#include <cstdint>

namespace zel {

// The system's precise wall clock, as unix_ms_from_filetime reads it.
std::uint64_t unix_ms_now();

}  // namespace zel
