/*
 * Asks the system for the size of an open file, leaving its file position alone.
 */
#include "common/win/file_size_win.h"

#include "common/win/os_error_win.h"

namespace zel::win {

Result<std::uint64_t> file_size(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return last_error("GetFileSizeEx");
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace zel::win
