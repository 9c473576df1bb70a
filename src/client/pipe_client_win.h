// A client of the control pipe: connect, send one line, read one line.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zel {

// The longest answer line a client reads (without its line feed); a server
// that sends more is not the helper, whose answers are a few hundred bytes.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 20;

// Judges the server of the pipe, by the connected handle and the id of the
// process that created the instance, after the connection is made and
// before anything is sent; an error ends the exchange with it.
using ServerCheck = std::function<Status(HANDLE pipe, DWORD server_pid)>;

// Connects to `pipe_path` (waiting while every instance is busy), lets
// `check` (if any) judge the server, writes `request` plus a line feed, and
// returns the response line without its line feed. Gives up after
// `timeout_ms` in all, and on an answer longer than MAX_ANSWER_BYTES. The
// pipe is opened for identification only (SECURITY_SQOS_PRESENT |
// SECURITY_IDENTIFICATION): a server squatting the name while the helper is
// down can tell who the client is but cannot act as it.
Result<std::string> exchange_line(const std::wstring& pipe_path, std::string_view request, DWORD timeout_ms,
                                  const ServerCheck& check = {});

// The same, opening the pipe through `open` instead of CreateFileW (tests).
using PipeOpener = decltype(&CreateFileW);
Result<std::string> exchange_line_with(PipeOpener open, const std::wstring& pipe_path, std::string_view request,
                                       DWORD timeout_ms, const ServerCheck& check = {});

}  // namespace zel
