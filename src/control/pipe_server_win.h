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

// Connections served at once. Beyond it the server serves no new client until
// one ends: one more may connect to the instance kept listening, and waits
// for a place within its request deadline (counted from its connection);
// others wait as for a busy pipe. What a flood can make the service hold
// stays bounded. One account holds at most three quarters of them, however
// many logon sessions it has; its connections past that are closed at once,
// unanswered.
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
  // From the end of the request line to the answer, for a command that
  // waits its lane's turn: past it, still waiting, it is answered busy.
  std::chrono::milliseconds lane_wait{LANE_WAIT};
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
  // The account a connected client counts against (tests replace it: under
  // Wine every client is the one user).
  std::function<Result<std::string>(HANDLE)> client_account = &pipe_client_account;
  // Who asked, for the commands that record it (tests replace it: Wine
  // lends a token also to a client that asked for anonymity).
  std::function<PipeClient(HANDLE)> read_client = &read_pipe_client;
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
