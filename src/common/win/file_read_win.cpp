/*
 * Reads a file from start to end through a fixed buffer, collecting the bytes in a string; a
 * failed read discards what was gathered so far.
 */
#include "common/win/file_read_win.h"

#include <windows.h>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"

namespace zel::win {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error("CreateFileW");
  std::string text;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return last_error("ReadFile");
    // A successful read of zero bytes marks the end of the file, so an empty file gives an empty
    // string rather than an error.
    if (got == 0) return text;
    text.append(buffer, got);
  }
}

}  // namespace zel::win
