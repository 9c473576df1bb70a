/*
 * Gathers a request line from reads of at most 8192 bytes, with one deadline over the whole loop,
 * so that a client sending a byte at a time gains no extra time.
 */
#include "control/request_reader_win.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "control/pipe_instance_win.h"

namespace zel {

asio::awaitable<Result<std::string>> read_request_line(asio::windows::stream_handle& connection,
                                                       ConnectionDeadlines& deadlines,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds spent) {
  // With a timeout of 10 s and 4 s spent, 6 s remain; with 12 s spent, 0 and not -2 s.
  const ConnectionDeadlines::Phase phase(deadlines, connection.native_handle(),
                                         std::max(timeout - spent, std::chrono::milliseconds(0)));
  std::string line;
  char buffer[8192];
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await connection.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || is_os_error(ec, ERROR_BROKEN_PIPE)) co_return line;  // the client closed its end
    // An abort with the deadline not expired falls through and is returned as the read's own
    // error.
    if (ec == asio::error::operation_aborted && phase.expired()) {
      co_return Error("no request within " + duration_text(timeout));
    }
    if (ec) co_return error_from(ec);
    const char* end = std::find(buffer, buffer + n, '\n');
    const bool complete = end != buffer + n;
    line.append(buffer, static_cast<std::size_t>((complete ? end + 1 : end) - buffer));
    // Checked after the append, so the line can pass the limit by one buffer at most; its line
    // feed counts too.
    if (line.size() > MAX_REQUEST_LINE) {
      co_return Error("request line exceeds " + std::to_string(MAX_REQUEST_LINE) + " bytes");
    }
    if (complete) co_return line;
  }
}

}  // namespace zel
