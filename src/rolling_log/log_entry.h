// The helper log's entry format and clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zel {

// Milliseconds since 1970-01-01 UTC from a FILETIME value (100 ns units since
// 1601). The sub-millisecond part is cut, not rounded; before 1970 gives 0.
std::uint64_t unix_ms_from_filetime(std::uint64_t filetime);

// "[unix_ms={ms}] {message}\n"; the message is written unchanged.
std::string format_log_entry(std::uint64_t unix_ms, std::string_view message);

}  // namespace zel
