/*
 * Converts FILETIME counts to Unix milliseconds and builds the log line around them.
 */
#include "rolling_log/log_entry.h"

namespace zel {

std::uint64_t unix_ms_from_filetime(std::uint64_t filetime) {
  constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000;  // 1970-01-01 in FILETIME units
  // The unsigned subtraction below would otherwise wrap.
  if (filetime < kUnixEpoch) return 0;
  const std::uint64_t d = filetime - kUnixEpoch;
  // 12'345'678 units past 1970 give 1000 + 234 = 1234 ms.
  return d / 10'000'000 * 1000 + d % 10'000'000 / 10'000;
}

std::string format_log_entry(std::uint64_t unix_ms, std::string_view message) {
  std::string entry = "[unix_ms=" + std::to_string(unix_ms) + "] ";
  entry += message;
  entry += '\n';
  return entry;
}

}  // namespace zel
