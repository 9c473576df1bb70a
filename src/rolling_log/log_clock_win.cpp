/*
 * Reads the wall clock and passes its two halves on as one 64-bit FILETIME value.
 */
#include "rolling_log/log_clock_win.h"

#include <windows.h>

#include "rolling_log/log_entry.h"

namespace zel {

std::uint64_t unix_ms_now() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return unix_ms_from_filetime((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

}  // namespace zel
