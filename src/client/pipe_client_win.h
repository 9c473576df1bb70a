// A client of the control pipe: connect, send one line, read one line.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace zel {

// Connects to `pipe_path` (waiting while every instance is busy), writes
// `request` plus a line feed, and returns the response line without its line
// feed. Gives up after `timeout_ms` in all. The pipe is opened for
// identification only (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION): a
// server squatting the name while the helper is down can tell who the client
// is but cannot act as it.
Result<std::string> exchange_line(const std::wstring& pipe_path, std::string_view request, DWORD timeout_ms);

// The same, opening the pipe through `open` instead of CreateFileW (tests).
using PipeOpener = decltype(&CreateFileW);
Result<std::string> exchange_line_with(PipeOpener open, const std::wstring& pipe_path, std::string_view request,
                                       DWORD timeout_ms);

}  // namespace zel
