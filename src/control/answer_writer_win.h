// Writing the one answer line of a connection, under its deadline: a client
// that does not read an answer larger than the pipe's buffer must not hold
// the connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/error.h"
#include "control/connection_deadlines_win.h"

namespace zel {

// Writes `answer` and a line feed. Returns the failure that cut it short:
// the client not taking it all within `timeout`, or the write's error.
asio::awaitable<std::optional<Error>> write_answer(asio::windows::stream_handle& connection, std::string answer,
                                                   ConnectionDeadlines& deadlines, std::chrono::milliseconds timeout);

}  // namespace zel
