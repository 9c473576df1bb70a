#include "control/pipe_connection_win.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/utf8.h"
#include "control/answer_writer_win.h"
#include "control/client_identity_win.h"
#include "control/request_reader_win.h"
#include "logging/log_line_win.h"

namespace zel {

using asio::windows::stream_handle;

ConnectionContext::ConnectionContext(std::span<const Command> table, ConnectionOptions limits, CommandPool& pool)
    : commands(table),
      options(limits),
      client_errors("client error", [](std::string_view entry) { log_line(entry); }),
      command_pool(pool) {}

namespace {

asio::awaitable<Response> respond(stream_handle& connection, std::string_view line, ConnectionContext& context) {
  Dispatch dispatch = dispatch_request(line, context.commands);
  if (dispatch.answer) co_return std::move(*dispatch.answer);
  const Command& command = *dispatch.command;
  // The line is in: the lane's wait is counted from here.
  const auto lane_deadline = std::chrono::steady_clock::now() + context.options.lane_wait;
  ClientIdentity client;
  // Who asked is read from the pipe while the client is still on it: one
  // that exits at once, or whose pid is taken by another process, is still
  // the account that connected.
  std::optional<PipeClient> asker;
  if (command.names_client) {
    if (auto session = pipe_client_session(connection.native_handle())) client.session = *session;
    asker = context.options.read_client(connection.native_handle());
    client.pid = asker->pid;
    client.sid = sid_string(asker->sid);
    // A change asked for by a client that lent no token is refused: the
    // helper acts for an account it knows, or not at all.
    if (client.sid.empty())
      co_return refuse_request(context.command_pool.refusals(), command.name, client, IDENTITY_UNAVAILABLE);
  }
  // Cheap commands answer at once on this worker; the others must not hold
  // it while they wait for processes or locks.
  if (!command.blocks) {
    if (asker) client.user = account_name(asker->sid);
    co_return command.run(dispatch.request, client);
  }
  co_return co_await context.command_pool.run(command, dispatch.request, std::move(client),
                                              asker ? &asker->sid : nullptr,
                                              LaneTurn{connection.native_handle(), lane_deadline});
}

// Reads one request, answers it. Returns the failure that cut it short.
asio::awaitable<std::optional<Error>> answer_request(stream_handle& connection,
                                                     std::chrono::steady_clock::time_point connected,
                                                     ConnectionContext& context) {
  // A client that waited for a place has spent part of its time already.
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected);
  Result<std::string> line =
      co_await read_request_line(connection, context.deadlines, context.options.request_timeout, spent);
  if (!line) co_return std::move(line).error();
  if (line->empty()) co_return std::nullopt;  // connected and closed without a word
  if (!is_valid_utf8(*line)) co_return Error("stream did not contain valid UTF-8");
  Response response = co_await respond(connection, trim_unicode_whitespace(*line), context);
  co_return co_await write_answer(connection, encode_response(response), context.deadlines,
                                  context.options.answer_timeout);
}

}  // namespace

asio::awaitable<void> serve_connection(stream_handle connection, std::chrono::steady_clock::time_point connected,
                                       std::shared_ptr<ConnectionContext> context) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::optional<Error> failure;
  std::optional<std::string> internal;
  try {
    failure = co_await answer_request(connection, connected, *context);
  } catch (const std::exception& e) {
    internal = e.what();
  } catch (...) {
    internal = "unknown exception";
  }
  if (internal) {
    // A fault of ours still gets an answer; the connection goes on its own.
    context->client_errors.report("client error: internal error: " + *internal);
    failure = co_await write_answer(connection, encode_response(error_response("internal error: " + *internal)),
                                    context->deadlines, context->options.answer_timeout);
  }
  if (failure) context->client_errors.report("client error: " + failure->long_form());
  // Closing the handle ends the connection; nothing more is read.
  std::error_code ignored;
  connection.close(ignored);
}

}  // namespace zel
