/*
 * Finds the path of the running program by retrying with a larger buffer until the name fits.
 */
#include "common/win/module_path_win.h"

#include <windows.h>

#include <string>

#include "common/win/os_error_win.h"

namespace zel::win {

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_error("GetModuleFileNameW");
    // A result that fills the buffer means the name was cut: at 260 characters the call returns
    // 260, and the next attempt has room for 520.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

}  // namespace zel::win
