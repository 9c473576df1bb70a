/*
 * Turns a Windows error code into an error carrying the system's message, the code and the name of
 * the failed call. If no message can be found, the text gives both codes, but the error still
 * carries the original one.
 */
#include "common/win/os_error_win.h"

#include <iterator>
#include <string_view>

#include "common/win/text_win.h"

namespace zel::win {

Error os_error(DWORD code, std::string_view call) {
  wchar_t buffer[2048];
  // No arguments are passed for placeholders such as %1, so inserts must be ignored and stay in
  // the text as they are.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                      buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (length == 0) {
    const DWORD format_error = GetLastError();
    return Error::os(
        "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(format_error) + ")",
        code, std::string(call));
  }
  std::wstring_view text(buffer, length);
  // The system text ends in "\r\n" (and sometimes spaces).
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return Error::os(to_utf8(text), code, std::string(call));
}

}  // namespace zel::win
