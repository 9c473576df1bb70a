// One connection of the control pipe: read one request line, answer it,
// close. Each phase that waits for the client (its request line, its taking
// the answer) has a deadline, which the connection's server sweeps
// (connection_deadlines_win.h). Every read and write goes through the
// executor's completion port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "control/client_identity_win.h"
#include "control/command_pool_win.h"
#include "control/connection_deadlines_win.h"
#include "logging/bounded_log.h"
#include "protocol/dispatch.h"

namespace zel {

// How long a request may wait for its lane's turn, from the end of its line.
// Shorter than the clients' own timeout (zel-tun-ctl: 30 s), so that the
// client hears why.
inline constexpr std::chrono::milliseconds LANE_WAIT{std::chrono::seconds(20)};

struct ConnectionOptions {
  // From connecting to the end of the request line.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // For the client to take the whole answer.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(10)};
  // From the end of the request line, for the turn of a lane.
  std::chrono::milliseconds lane_wait{LANE_WAIT};
  // Who asked, read from the pipe (client_identity_win.h).
  std::function<PipeClient(HANDLE)> read_client = &read_pipe_client;
};

// "client identity unavailable: ...": the answer to a change asked for by a
// client that lent no token.
inline constexpr const char* IDENTITY_UNAVAILABLE =
    "client identity unavailable: open the pipe with identification-level impersonation";

// What a server shares with its connections; it lives as long as the last
// of them. `command_pool` belongs to the server's host and outlives them.
struct ConnectionContext {
  ConnectionContext(std::span<const Command> table, ConnectionOptions limits, CommandPool& pool);

  std::span<const Command> commands;
  ConnectionOptions options;
  ConnectionDeadlines deadlines;
  BoundedLog client_errors;
  CommandPool& command_pool;
};

// Serves one connected instance: reads the request line (by `connected` plus
// the request timeout), answers, closes. Every failure is written to the
// context's client error log. The work is first posted to the executor's
// queue, where any idle worker takes it: the accept loop goes back to its
// listening instance at once.
asio::awaitable<void> serve_connection(asio::windows::stream_handle connection,
                                       std::chrono::steady_clock::time_point connected,
                                       std::shared_ptr<ConnectionContext> context);

}  // namespace zel
