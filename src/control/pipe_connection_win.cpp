#include "control/pipe_connection_win.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/utf8.h"
#include "common/win/handle_win.h"
#include "common/win/thread_win.h"
#include "control/blocking_pool.h"
#include "control/client_identity_win.h"
#include "control/pipe_instance_win.h"
#include "logging/log_line_win.h"

namespace zel {

using asio::windows::stream_handle;
using Phase = ConnectionDeadlines::Phase;

ConnectionDeadlines::Phase::Phase(ConnectionDeadlines& deadlines, HANDLE pipe, std::chrono::milliseconds timeout)
    : deadlines_(deadlines), entry_(std::make_shared<Entry>()) {
  entry_->pipe = pipe;
  entry_->deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard<std::mutex> guard(deadlines_.lock_);
  deadlines_.entries_.insert(entry_);
}

ConnectionDeadlines::Phase::~Phase() {
  std::lock_guard<std::mutex> guard(deadlines_.lock_);
  deadlines_.entries_.erase(entry_);
}

void ConnectionDeadlines::sweep(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& entry : entries_) {
    if (entry->deadline > now) continue;
    entry->expired = true;
    CancelIoEx(entry->pipe, nullptr);
  }
}

TransferEvents::Lease::~Lease() {
  if (!event_) return;
  std::lock_guard<std::mutex> guard(owner_.lock_);
  owner_.free_.push_back(std::move(event_));
}

TransferEvents::Lease TransferEvents::take() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!free_.empty()) {
      win::UniqueHandle event = std::move(free_.back());
      free_.pop_back();
      return Lease(*this, std::move(event));
    }
  }
  return Lease(*this, win::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
}

ConnectionContext::ConnectionContext(std::span<const Command> table, ConnectionOptions limits)
    : commands(table), options(limits), client_errors([](std::string_view entry) { log_line(entry); }) {}

namespace {

bool is_os_error(const std::error_code& ec, DWORD code) {
  return ec.category() == asio::system_category() && ec.value() == static_cast<int>(code);
}

std::error_code os_error_code(DWORD code) { return {static_cast<int>(code), asio::system_category()}; }

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}

// A read or write on a connection that the pipe can complete at once. Such
// an operation skips the completion port (the low bit of the event keeps its
// packet off it): through the port, every completion costs a wake-up of a
// worker, under Wine a round trip to the server as well. One that would have
// to wait is cancelled instead, and the caller goes on asynchronously from
// what it moved before the cancel.
struct Transfer {
  std::size_t bytes = 0;
  bool complete = false;  // false: it would have waited
};

enum class Direction { read, write };

// The longest answer written without the completion port, far below the
// buffer of PIPE_BUFFER_SIZE bytes that a fresh connection has empty.
constexpr std::size_t DIRECT_WRITE_MAX = 4096;

std::error_code transfer_now(TransferEvents& events, HANDLE pipe, Direction direction, void* data, std::size_t size,
                             Transfer& done) {
  // Each operation resets its event as it begins, and has ended before the
  // event goes back.
  const TransferEvents::Lease event = events.take();
  done = {};
  if (event.get() == nullptr) return {};  // no shortcut; the caller goes on asynchronously
  OVERLAPPED overlapped{};
  overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event.get()) | 1);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
  // The count comes from the OVERLAPPED, as for any overlapped handle.
  const BOOL started = direction == Direction::read ? ReadFile(pipe, data, want, nullptr, &overlapped)
                                                    : WriteFile(pipe, data, want, nullptr, &overlapped);
  if (!started) {
    if (const DWORD code = GetLastError(); code != ERROR_IO_PENDING) return os_error_code(code);
    CancelIoEx(pipe, &overlapped);
    // Promptly signalled: the operation completes or is cancelled.
    WaitForSingleObject(event.get(), INFINITE);
  }
  DWORD moved = 0;
  if (GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) {
    done = {moved, true};
    return {};
  }
  if (const DWORD code = GetLastError(); code != ERROR_OPERATION_ABORTED) return os_error_code(code);
  done.bytes = moved;  // cancelled: whatever got through before counts
  return {};
}

// Reads up to and including the first line feed, or to the end of the
// stream. `phase` expires when the sweep cancels the read.
asio::awaitable<Result<std::string>> read_request_line(stream_handle& connection, const Phase& phase,
                                                       const ConnectionOptions& options, TransferEvents& events) {
  std::string line;
  char buffer[8192];
  // Most clients write their request as they connect: the first read is
  // tried at once.
  bool first = options.direct_transfer;
  for (;;) {
    std::error_code ec;
    std::size_t n = 0;
    Transfer now;
    if (std::exchange(first, false)) {
      ec = transfer_now(events, connection.native_handle(), Direction::read, buffer, sizeof buffer, now);
      n = now.bytes;
    }
    if (!ec && !now.complete && n == 0) {
      n = co_await connection.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::eof || is_os_error(ec, ERROR_BROKEN_PIPE)) co_return line;  // the client closed its end
    if (ec == asio::error::operation_aborted && phase.expired()) {
      co_return Error("no request within " + duration_text(options.request_timeout));
    }
    if (ec) co_return error_from(ec);
    const char* end = std::find(buffer, buffer + n, '\n');
    const bool complete = end != buffer + n;
    line.append(buffer, static_cast<std::size_t>((complete ? end + 1 : end) - buffer));
    if (line.size() > MAX_REQUEST_LINE) {
      co_return Error("request line exceeds " + std::to_string(MAX_REQUEST_LINE) + " bytes");
    }
    if (complete) co_return line;  // anything after the line feed is discarded
  }
}

// Never destroyed: its threads live until the process ends. Shared by every
// server of the process on purpose: it bounds the threads the process
// spends on commands that wait, and holds no state of any server.
BlockingPool& command_pool() {
  static BlockingPool& pool = *new BlockingPool(MAX_COMMAND_THREADS, [](std::function<void()> body) {
    return win::start_named_thread(L"pipe-command", std::move(body)).ok();
  });
  return pool;
}

// A lane: one thread, its commands in order.
BlockingPool& command_pool(CommandLane lane) {
  if (lane == CommandLane::shared) return command_pool();
  static BlockingPool& core_start = *new BlockingPool(1, [](std::function<void()> body) {
    return win::start_named_thread(L"pipe-command-core-start", std::move(body)).ok();
  });
  static BlockingPool& routes = *new BlockingPool(1, [](std::function<void()> body) {
    return win::start_named_thread(L"pipe-command-routes", std::move(body)).ok();
  });
  return lane == CommandLane::core_start ? core_start : routes;
}

// Runs `command` on a thread of the command pool and resumes the caller on
// its own executor with the response, or rethrows what the command threw.
// The client's account is read there too: looking up an account name may
// wait for a domain controller.
asio::awaitable<Response> run_blocking(const Command& command, const Request& request, ClientIdentity client,
                                       HANDLE pipe) {
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&command, &request, &client, pipe, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    command_pool(command.lane)
        .submit([shared, &command, &request, &client, pipe, executor, work = asio::make_work_guard(executor)] {
          std::exception_ptr failure;
          Response response;
          try {
            if (command.names_client) identify_client(pipe, client);
            response = command.run(request, client);
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(executor, [shared, failure, response = std::move(response)]() mutable {
            std::move (*shared)(failure, std::move(response));
          });
        });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Response)>(
      initiate, asio::use_awaitable);
}

asio::awaitable<Response> respond(stream_handle& connection, std::string_view line, std::uint32_t session,
                                  std::span<const Command> commands) {
  Dispatch dispatch = dispatch_request(line, commands);
  if (dispatch.answer) co_return std::move(*dispatch.answer);
  ClientIdentity client;
  client.session = session;
  // Cheap commands answer at once on this worker; the others must not hold
  // it while they wait for processes or locks.
  if (!dispatch.command->blocks) {
    if (dispatch.command->names_client) identify_client(connection.native_handle(), client);
    co_return dispatch.command->run(dispatch.request, client);
  }
  co_return co_await run_blocking(*dispatch.command, dispatch.request, std::move(client), connection.native_handle());
}

// A client that does not read its answer (one larger than the pipe's
// buffer) must not hold the connection: the write has its own deadline.
asio::awaitable<std::optional<Error>> write_answer(stream_handle& connection, std::string answer,
                                                   ConnectionContext& context) {
  answer += '\n';
  const Phase phase(context.deadlines, connection.native_handle(), context.options.answer_timeout);
  // A short answer fits the fresh connection's empty buffer and is written
  // at once. Longer ones go the asynchronous way from the start: how much of
  // a cancelled write got through is not something to rely on.
  Transfer now;
  std::error_code ec;
  if (context.options.direct_transfer && answer.size() <= DIRECT_WRITE_MAX) {
    ec = transfer_now(context.transfer_events, connection.native_handle(), Direction::write, answer.data(),
                      answer.size(), now);
  }
  std::size_t written = now.bytes;
  if (!ec && written < answer.size()) {
    written += co_await asio::async_write(connection, asio::buffer(answer.data() + written, answer.size() - written),
                                          asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::operation_aborted && phase.expired()) {
    co_return Error("answer not read within " + duration_text(context.options.answer_timeout));
  }
  if (ec) co_return error_from(ec);
  if (written < answer.size()) co_return Error("write zero");
  co_return std::nullopt;
}

// Reads one request, answers it. Returns the failure that cut it short.
asio::awaitable<std::optional<Error>> answer_request(stream_handle& connection, std::uint32_t session,
                                                     ConnectionContext& context) {
  Result<std::string> line = Error("no request");
  {
    const Phase phase(context.deadlines, connection.native_handle(), context.options.request_timeout);
    line = co_await read_request_line(connection, phase, context.options, context.transfer_events);
  }
  if (!line) co_return std::move(line).error();
  if (line->empty()) co_return std::nullopt;  // connected and closed without a word
  if (!is_valid_utf8(*line)) co_return Error("stream did not contain valid UTF-8");
  Response response = co_await respond(connection, trim_unicode_whitespace(*line), session, context.commands);
  co_return co_await write_answer(connection, encode_response(response), context);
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
    context->client_errors.report("internal error: " + *internal);
    failure =
        co_await write_answer(connection, encode_response(error_response("internal error: " + *internal)), *context);
  }
  if (failure) context->client_errors.report(failure->long_form());
  // Closing the handle ends the connection; nothing more is read.
  std::error_code ignored;
  connection.close(ignored);
}

}  // namespace zel
