/*
 * Reads one environment variable by asking for its size first and its value second, then checks
 * that the text is valid UTF-16.
 */
#include "common/win/environment_win.h"

#include <windows.h>

namespace zel::win {

std::optional<std::wstring> unicode_env(const wchar_t* name) {
  // The size counts the terminator, so a variable set to nothing gives 1 and only a failed lookup
  // gives 0.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  if (length >= size) return std::nullopt;  // changed meanwhile
  value.resize(length);
  // Converts without an output buffer, purely as a check; empty text is left out because the call
  // fails on zero length.
  if (!value.empty() && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                            nullptr, 0, nullptr, nullptr) == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace zel::win
