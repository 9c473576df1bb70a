/*
 * Sends an answer as one line and turns the outcome into an optional error. The answer is taken by
 * value, so its buffer stays in the coroutine's frame while the write is pending.
 */
#include "control/answer_writer_win.h"

#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "control/pipe_instance_win.h"

namespace zel {

asio::awaitable<std::optional<Error>> write_answer(asio::windows::stream_handle& connection, std::string answer,
                                                   ConnectionDeadlines& deadlines, std::chrono::milliseconds timeout) {
  answer += '\n';
  const ConnectionDeadlines::Phase phase(deadlines, connection.native_handle(), timeout);
  std::error_code ec;
  const std::size_t written =
      co_await asio::async_write(connection, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  // An abort can have other causes; only one with the phase expired is reported as a timeout.
  if (ec == asio::error::operation_aborted && phase.expired()) {
    co_return Error("answer not read within " + duration_text(timeout));
  }
  if (ec) co_return error_from(ec);
  if (written < answer.size()) co_return Error("write zero");
  co_return std::nullopt;
}

}  // namespace zel
