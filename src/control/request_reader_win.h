// Reading the one request line of a connection, under its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/error.h"
#include "control/connection_deadlines_win.h"

namespace zel {

// Requests longer than this are refused unanswered: an unprivileged client
// must not make the service allocate without bound.
inline constexpr std::size_t MAX_REQUEST_LINE = 1024 * 1024;

// Reads up to and including the first line feed (anything after it is
// discarded), or to the end of the stream: a client that closes without a
// line feed gives what it sent, maybe nothing. Fails past `timeout`, over
// MAX_REQUEST_LINE, or with the read's error. `spent` of the timeout has
// gone already (a client that waited for a place).
asio::awaitable<Result<std::string>> read_request_line(asio::windows::stream_handle& connection,
                                                       ConnectionDeadlines& deadlines,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds spent = {});

}  // namespace zel
