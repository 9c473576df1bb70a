// The control pipe server: accepts clients on \\.\pipe\{pipeName} and serves
// each connection (one request line, one response line) as its own task.
#pragma once

#include <windows.h>

#include <span>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "control/dispatch.h"

namespace zel {

// Authenticated users may read and write, but not create further instances;
// SYSTEM and Administrators have full access.
inline constexpr std::wstring_view PIPE_SDDL = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;AU)";

// CreateNamedPipeW arguments shared by every instance.
inline constexpr DWORD PIPE_OPEN_MODE = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
inline constexpr DWORD PIPE_MODE = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
inline constexpr DWORD PIPE_BUFFER_SIZE = 65536;
// Requests longer than this are refused unanswered: an unprivileged client
// must not make the service allocate without bound.
inline constexpr std::size_t MAX_REQUEST_LINE = 1024 * 1024;

// Runs the accept loop on the calling coroutine's executor and serves each
// connection as a task on `pool`, which must be multi-threaded for
// connections to be served in parallel. Completes only with the error that
// ended it. Cancelling it (terminal cancellation through the coroutine's
// cancellation slot) cancels the pending wait for a client and closes the
// listening instance; it then completes with ERROR_OPERATION_ABORTED. A
// client that connects as the cancellation arrives is dropped unanswered.
// Cancellation slots are not thread-safe: run the loop on a strand of `pool`
// and emit the cancellation on that strand.
asio::awaitable<Error> run_pipe_server(std::span<const Command> commands, asio::any_io_executor pool);

// Runs the server and logs "pipe loop ended: {err}" when it fails; a
// cancelled server is not a failure and logs nothing.
asio::awaitable<void> pipe_loop_task(std::span<const Command> commands, asio::any_io_executor pool);

}  // namespace zel
