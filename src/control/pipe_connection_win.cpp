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

asio::awaitable<Response> respond(stream_handle& connection, std::string_view line, std::uint32_t session,
                                  ConnectionContext& context) {
  Dispatch dispatch = dispatch_request(line, context.commands);
  if (dispatch.answer) co_return std::move(*dispatch.answer);
  const Command& command = *dispatch.command;
  ClientIdentity client;
  client.session = session;
  // Who asked is read from the pipe while the client is still on it: one
  // that exits at once, or whose pid is taken by another process, is still
  // the account that connected.
  std::optional<PipeClient> asker;
  if (command.names_client) {
    asker = read_pipe_client(connection.native_handle());
    client.pid = asker->pid;
  }
  // Cheap commands answer at once on this worker; the others must not hold
  // it while they wait for processes or locks.
  if (!command.blocks) {
    if (asker) client.user = account_name(asker->sid);
    co_return command.run(dispatch.request, client);
  }
  co_return co_await context.command_pool.run(command, dispatch.request, std::move(client),
                                              asker ? &asker->sid : nullptr);
}

// Reads one request, answers it. Returns the failure that cut it short.
asio::awaitable<std::optional<Error>> answer_request(stream_handle& connection, std::uint32_t session,
                                                     ConnectionContext& context) {
  Result<std::string> line = co_await read_request_line(connection, context.deadlines, context.options.request_timeout);
  if (!line) co_return std::move(line).error();
  if (line->empty()) co_return std::nullopt;  // connected and closed without a word
  if (!is_valid_utf8(*line)) co_return Error("stream did not contain valid UTF-8");
  Response response = co_await respond(connection, trim_unicode_whitespace(*line), session, context);
  co_return co_await write_answer(connection, encode_response(response), context.deadlines,
                                  context.options.answer_timeout);
}

}  // namespace

asio::awaitable<void> serve_connection(stream_handle connection, std::uint32_t session,
                                       std::shared_ptr<ConnectionContext> context, bool hand_off) {
  // A connection served at once holds up the accept loop until it first
  // waits; with other clients about, it goes to the queue, where any idle
  // worker takes it.
  if (hand_off) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::optional<Error> failure;
  std::optional<std::string> internal;
  try {
    failure = co_await answer_request(connection, session, *context);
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
