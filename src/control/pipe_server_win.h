// The control pipe server: accepts clients on \\.\pipe\{pipeName} and serves
// each connection (one request line, one response line) as its own task.
#pragma once

#include <windows.h>

#include <chrono>
#include <span>
#include <string>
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
// A connection that has not delivered its request line this long after
// connecting is closed: idle clients must not hold instances for ever.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
// Connections served at once. Beyond it the server takes no new client until
// one ends (idle ones end after REQUEST_TIMEOUT): clients wait as for a busy
// pipe, and what a flood can make the service hold stays bounded.
inline constexpr std::size_t MAX_CONNECTIONS = 128;
// Threads for commands that block, apart from the runtime's workers.
inline constexpr std::size_t MAX_COMMAND_THREADS = 64;
// Pause before retrying a failed wait or instance creation, doubled after
// each failure in a row up to the maximum.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_FIRST{50};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_MAX{2000};

// How often the host of a server calls sweep_idle_connections().
inline constexpr std::chrono::seconds IDLE_SWEEP_INTERVAL{1};

// Closes, by cancelling their I/O, the connections of every server in the
// process that are past REQUEST_TIMEOUT waiting for their request line or
// for their client to take the answer. A server has no clock of its own: its
// host calls this every IDLE_SWEEP_INTERVAL from a thread that waits anyway,
// which spares the process a timer thread. Without it, idle connections are
// never closed.
void sweep_idle_connections();

// Runs the accept loop on the calling coroutine's executor and serves each
// connection as a task on `pool`, which must be multi-threaded for
// connections to be served in parallel; commands marked `blocks` run on
// threads of their own. No client can end the loop: a failed wait or
// creation of the next instance is logged and retried after a pause. It
// completes only when the first instance cannot be created (the name is
// taken or refused), with that error. Cancelling it (terminal cancellation through the coroutine's
// cancellation slot) cancels the pending wait for a client and closes the
// listening instance; it then completes with ERROR_OPERATION_ABORTED. A
// client that connects as the cancellation arrives is dropped unanswered.
// Cancellation slots are not thread-safe: run the loop on a strand of `pool`
// and emit the cancellation on that strand.
asio::awaitable<Error> run_pipe_server(std::span<const Command> commands, asio::any_io_executor pool);
// The same on `path` rather than the brand's pipe.
asio::awaitable<Error> run_pipe_server(std::string path, std::span<const Command> commands, asio::any_io_executor pool);

// Runs the server and logs "pipe loop ended: {err}" when it fails; a
// cancelled server is not a failure and logs nothing.
asio::awaitable<void> pipe_loop_task(std::span<const Command> commands, asio::any_io_executor pool);
asio::awaitable<void> pipe_loop_task(std::string path, std::span<const Command> commands, asio::any_io_executor pool);

}  // namespace zel
