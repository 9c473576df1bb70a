// A client of the control pipe: connect, send one line, read one line.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace zel {

// Connects to `pipe_path` (waiting while every instance is busy), writes
// `request` plus a line feed, and returns the response line without its line
// feed. Gives up after `timeout_ms` in all.
Result<std::string> exchange_line(const std::wstring& pipe_path, std::string_view request, DWORD timeout_ms);

}  // namespace zel
