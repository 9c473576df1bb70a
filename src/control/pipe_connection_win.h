// One connection of the control pipe: read one request line, answer it,
// close. Each phase that waits for the client (its request line, its taking
// the answer) has a deadline, which the connection's server sweeps
// (connection_deadlines_win.h). Every read and write goes through the
// executor's completion port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "control/command_pool_win.h"
#include "control/connection_deadlines_win.h"
#include "logging/bounded_log.h"
#include "protocol/dispatch.h"

namespace zel {

struct ConnectionOptions {
  // From connecting to the end of the request line.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // For the client to take the whole answer.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(10)};
};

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

// Serves one connected instance: reads the request line, answers, closes.
// Every failure is written to the context's client error log. `hand_off`
// first posts the work to the executor's queue (any idle worker takes it);
// otherwise it runs on the caller's thread until it first waits.
asio::awaitable<void> serve_connection(asio::windows::stream_handle connection, std::uint32_t session,
                                       std::shared_ptr<ConnectionContext> context, bool hand_off);

}  // namespace zel
