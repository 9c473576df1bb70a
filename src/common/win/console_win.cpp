/*
 * Sends UTF-8 text to a standard stream, deciding at each call whether that stream is a console or
 * something redirected. Both writers share one routine that drops the text when there is no stream
 * and reports no failure to its caller.
 */
#include "common/win/console_win.h"

#include <windows.h>

#include <string>

#include "common/win/text_win.h"

namespace zel {

namespace {

void write_to(DWORD which, std::string_view utf8) {
  HANDLE stream = GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE || utf8.empty()) return;
  DWORD mode = 0;
  // This call succeeds only for console handles, so its result is the test and the mode itself
  // goes unused.
  if (GetConsoleMode(stream, &mode)) {
    const std::wstring wide = win::to_wide(utf8);
    DWORD written = 0;
    WriteConsoleW(stream, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // A pipe may take only part of the text, so the rest is offered again; stopping at zero bytes
  // keeps this from looping forever.
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!WriteFile(stream, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) || written == 0) return;
    utf8.remove_prefix(written);
  }
}

}  // namespace

void write_stdout(std::string_view utf8) { write_to(STD_OUTPUT_HANDLE, utf8); }
void write_stderr(std::string_view utf8) { write_to(STD_ERROR_HANDLE, utf8); }

bool stdout_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

bool stderr_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

}  // namespace zel
