// The control pipe server: accepts clients on \\.\pipe\{pipeName} and serves
// each connection (one request line, one response line) as its own task on
// a runtime's executor. The pipe instance is in pipe_instance_win.h, the
// connection in pipe_connection_win.h; this is the accept loop and what the
// server owns: its places, its connections' deadlines, its client error log.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "common/error.h"
#include "control/client_identity_win.h"
#include "control/command_pool_win.h"
#include "control/pipe_connection_win.h"
#include "control/pipe_instance_win.h"
#include "protocol/dispatch.h"

namespace zel {

// Connections served at once. Beyond it the server takes no new client until
// one ends: clients wait as for a busy pipe, and what a flood can make the
// service hold stays bounded. One logon session holds at most three quarters
// of them; its connections past that are closed at once, unanswered.
inline constexpr std::size_t MAX_CONNECTIONS = 128;
// Pause before retrying a failed wait or instance creation, doubled after
// each failure in a row up to the maximum.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_FIRST{50};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_MAX{2000};
// Pause before retrying a first instance (service mode), doubled likewise.
inline constexpr std::chrono::milliseconds FIRST_INSTANCE_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds FIRST_INSTANCE_RETRY_MAX{30000};

struct PipeServerOptions {
  // From connecting to the end of the request line.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // For the client to take the whole answer.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(10)};
  std::size_t max_connections = MAX_CONNECTIONS;
  // How often deadlines are checked; a connection is closed at most this
  // long after its deadline.
  std::chrono::milliseconds sweep_interval{std::chrono::seconds(1)};
  // Service mode: a first instance that cannot be created because the name
  // is taken (ERROR_ACCESS_DENIED, or ERROR_PIPE_BUSY from a holder with one
  // instance) is retried, with pauses from FIRST_INSTANCE_RETRY_FIRST
  // doubling to FIRST_INSTANCE_RETRY_MAX, until it is created or the server
  // stopped. Any other failure of the first instance ends the server.
  bool retry_first_instance = false;
  // The pipe's descriptor; one that cannot be built leaves the system's
  // default (tests pass a broken one).
  std::wstring_view descriptor = PIPE_SDDL;
  // The logon session a connected client counts against (tests replace it:
  // under Wine every client is in one session).
  std::function<Result<std::uint32_t>(HANDLE)> client_session = &pipe_client_session;
  // Told true when a connection is taken while another is being served, and
  // false when a connection ends leaving at most one; from any thread, and
  // calls from two threads may cross, so it is a hint that the next
  // connection to come or go sets right (the host's use: how many threads
  // run the executor).
  std::function<void(bool overlapping)> overlapping;
};

// Serves `path` until `stop` is signalled (null: never) and returns nothing
// then, or until the server fails and returns why: only a first instance
// that cannot be created ends it; a failed wait or creation of a later
// instance is logged and retried after a pause, and no client can end it.
// Connections are served on `pool`, which must be multi-threaded for them to
// be served in parallel; commands marked `blocks` run on `command_pool`,
// which must outlive the connections. The calling thread waits, and closes connections past their deadline
// every `sweep_interval` meanwhile. After a stop the listening instance is
// closed before this returns (a client that connects as the stop arrives is
// dropped unanswered); connections already being served go on.
std::optional<Error> serve_pipe(const std::string& path, std::span<const Command> commands, asio::any_io_executor pool,
                                CommandPool& command_pool, HANDLE stop, PipeServerOptions options = {});

}  // namespace zel
