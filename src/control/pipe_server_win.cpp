#include "control/pipe_server_win.h"

// GCC 12 takes asio's coroutine frame allocator for a mismatched new/delete
// pair in the accept loop (a known false positive); the frame is allocated
// and freed by the same class.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include "brand/brand_config_win.h"
#include "brand/log_line_win.h"
#include "common/utf8.h"
#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "common/win/thread_win.h"
#include "control/blocking_pool.h"

namespace zel {

namespace {

using asio::windows::stream_handle;

// The descriptor from PIPE_SDDL and the attributes that point at it, shared
// by every instance of one server run.
class PipeSecurity {
 public:
  bool build() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(PIPE_SDDL).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr) ||
        descriptor == nullptr) {
      return false;
    }
    descriptor_.reset(descriptor);
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_.get(), FALSE};
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

Error error_from(const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return win::os_error(static_cast<DWORD>(ec.value()));
  return Error(ec.message());
}

Result<stream_handle> create_instance(const asio::any_io_executor& executor, const std::wstring& path,
                                      PipeSecurity& security, bool first) {
  win::UniqueFile pipe(CreateNamedPipeW(path.c_str(), PIPE_OPEN_MODE | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                        PIPE_MODE, PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0,
                                        security.attributes()));
  if (!pipe) return win::last_error();
  stream_handle handle(executor);
  std::error_code ec;
  handle.assign(pipe.get(), ec);
  if (ec) return error_from(ec);
  (void)pipe.take();  // now owned by `handle`
  return handle;
}

// Waits for a client on `pipe` with an overlapped ConnectNamedPipe. A
// cancellation through the awaiting coroutine's slot aborts the wait with
// CancelIoEx (ERROR_OPERATION_ABORTED).
asio::awaitable<std::error_code> wait_for_client(stream_handle& pipe) {
  auto initiate = [&pipe](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Resumes the coroutine on its own executor (the loop's strand), where
    // the slot may be touched safely.
    auto executor = asio::get_associated_executor(handler, pipe.get_executor());
    asio::windows::overlapped_ptr operation(
        pipe.get_executor(),
        asio::bind_executor(executor, [handler = std::move(handler), slot](std::error_code ec, std::size_t) mutable {
          // The instance may become a connection next: a later cancellation
          // must not reach it.
          if (slot.is_connected()) slot.clear();
          std::move(handler)(ec);
        }));
    const HANDLE instance = pipe.native_handle();
    if (ConnectNamedPipe(instance, operation.get())) {
      operation.release();  // the completion is queued all the same
    } else if (const DWORD code = GetLastError(); code == ERROR_IO_PENDING) {
      operation.release();
    } else if (code == ERROR_PIPE_CONNECTED || code == ERROR_NO_DATA) {
      // The client came between the creation of the instance and this call;
      // with ERROR_NO_DATA it has also gone again. Either way it counts as
      // connected: its connection finds what it sent, or nothing.
      operation.complete(std::error_code(), 0);
      return;
    } else {
      operation.complete(std::error_code(static_cast<int>(code), asio::system_category()), 0);
      return;
    }
    if (slot.is_connected()) {
      slot.assign([instance](asio::cancellation_type) { CancelIoEx(instance, nullptr); });
    }
  };
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiate, token);
  co_return ec;
}

asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

bool is_os_error(const std::error_code& ec, DWORD code) {
  return ec.category() == asio::system_category() && ec.value() == static_cast<int>(code);
}

// The connections of every server in the process that are in a phase with
// a deadline (waiting for their request line, or for their client to take
// the answer). sweep_idle_connections() cancels the I/O of those past
// REQUEST_TIMEOUT: one sweep a second for all, not a timer per connection,
// which would cost each connection more system calls than its request.
class Deadlines {
 public:
  struct Entry {
    HANDLE pipe;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> expired{false};
  };

  // Never destroyed: connection tasks may outlive main().
  static Deadlines& instance() {
    static Deadlines& deadlines = *new Deadlines();
    return deadlines;
  }

  // One phase of a connection under a deadline; the entry goes when the
  // phase ends, however it ends.
  class Phase {
   public:
    explicit Phase(HANDLE pipe) : entry_(std::make_shared<Entry>()) {
      entry_->pipe = pipe;
      entry_->deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
      Deadlines& deadlines = instance();
      std::lock_guard<std::mutex> guard(deadlines.lock_);
      deadlines.entries_.insert(entry_);
    }
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;
    ~Phase() {
      Deadlines& deadlines = instance();
      std::lock_guard<std::mutex> guard(deadlines.lock_);
      deadlines.entries_.erase(entry_);
    }
    bool expired() const { return entry_->expired; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  // Cancels the pending I/O of every expired connection. A read issued
  // after the cancel is caught by the next sweep: an entry stays until its
  // connection forgets it.
  void sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : entries_) {
      if (entry->deadline > now) continue;
      entry->expired = true;
      CancelIoEx(entry->pipe, nullptr);
    }
  }

 private:
  Deadlines() = default;

  std::mutex lock_;
  std::set<std::shared_ptr<Entry>> entries_;
};

using Phase = Deadlines::Phase;

// What one server's connections share: how many are being served.
struct Connections {
  std::atomic<std::size_t> open{0};
};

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

std::error_code os_error_code(DWORD code) { return {static_cast<int>(code), asio::system_category()}; }

std::error_code transfer_now(HANDLE pipe, Direction direction, void* data, std::size_t size, Transfer& done) {
  // One event per worker thread, reused by each operation it starts here
  // (each resets it as it begins, and has ended before the next begins).
  thread_local const win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  done = {};
  if (!event) return {};  // no shortcut; the caller goes on asynchronously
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
asio::awaitable<Result<std::string>> read_request_line(stream_handle& connection, const Phase& phase) {
  std::string line;
  char buffer[8192];
  // Most clients write their request as they connect: the first read is
  // tried at once.
  bool first = true;
  for (;;) {
    std::error_code ec;
    std::size_t n = 0;
    Transfer now;
    if (std::exchange(first, false)) {
      ec = transfer_now(connection.native_handle(), Direction::read, buffer, sizeof buffer, now);
      n = now.bytes;
    }
    if (!ec && !now.complete && n == 0) {
      n = co_await connection.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::eof || is_os_error(ec, ERROR_BROKEN_PIPE)) co_return line;  // the client closed its end
    if (ec == asio::error::operation_aborted && phase.expired()) {
      co_return Error("no request within " + std::to_string(REQUEST_TIMEOUT.count()) + " s");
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

// Never destroyed: its threads live until the process ends.
BlockingPool& command_pool() {
  static BlockingPool& pool = *new BlockingPool(MAX_COMMAND_THREADS, [](std::function<void()> body) {
    return win::start_named_thread(L"pipe-command", std::move(body)).ok();
  });
  return pool;
}

// Runs `command` on a thread of the command pool and resumes the caller on
// its own executor with the response, or rethrows what the command threw.
asio::awaitable<Response> run_blocking(const Command& command, const Request& request) {
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&command, &request, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    command_pool().submit([shared, &command, &request, executor, work = asio::make_work_guard(executor)] {
      std::exception_ptr failure;
      Response response;
      try {
        response = command.run(request);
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

asio::awaitable<Response> respond(std::string_view line, std::span<const Command> commands) {
  Dispatch dispatch = dispatch_request(line, commands);
  if (dispatch.answer) co_return std::move(*dispatch.answer);
  // Cheap commands answer at once on this worker; the others must not hold
  // it while they wait for processes or locks.
  if (!dispatch.command->blocks) co_return dispatch.command->run(dispatch.request);
  co_return co_await run_blocking(*dispatch.command, dispatch.request);
}

// A client that does not read its answer (one larger than the pipe's
// buffer) must not hold the connection: the write has its own deadline.
asio::awaitable<std::optional<Error>> write_answer(stream_handle& connection, std::string answer) {
  answer += '\n';
  const Phase phase(connection.native_handle());
  // A short answer fits the fresh connection's empty buffer and is written
  // at once. Longer ones go the asynchronous way from the start: how much of
  // a cancelled write got through is not something to rely on.
  Transfer now;
  std::error_code ec;
  if (answer.size() <= DIRECT_WRITE_MAX) {
    ec = transfer_now(connection.native_handle(), Direction::write, answer.data(), answer.size(), now);
  }
  std::size_t written = now.bytes;
  if (!ec && written < answer.size()) {
    written += co_await asio::async_write(connection, asio::buffer(answer.data() + written, answer.size() - written),
                                          asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::operation_aborted && phase.expired()) {
    co_return Error("answer not read within " + std::to_string(REQUEST_TIMEOUT.count()) + " s");
  }
  if (ec) co_return error_from(ec);
  if (written < answer.size()) co_return Error("write zero");
  co_return std::nullopt;
}

// Reads one request, answers it. Returns the failure that cut it short.
asio::awaitable<std::optional<Error>> answer_request(stream_handle& connection, std::span<const Command> commands) {
  Result<std::string> line = Error("no request");
  {
    const Phase phase(connection.native_handle());
    line = co_await read_request_line(connection, phase);
  }
  if (!line) co_return std::move(line).error();
  if (line->empty()) co_return std::nullopt;  // connected and closed without a word
  if (!is_valid_utf8(*line)) co_return Error("stream did not contain valid UTF-8");
  co_return co_await write_answer(connection,
                                  encode_response(co_await respond(trim_unicode_whitespace(*line), commands)));
}

asio::awaitable<void> serve_connection(stream_handle connection, std::span<const Command> commands,
                                       std::shared_ptr<Connections> connections, bool hand_off) {
  // A connection served at once holds up the accept loop until it first
  // waits; with other clients about, it goes to the queue, where any idle
  // worker takes it.
  if (hand_off) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::optional<Error> failure;
  std::optional<std::string> internal;
  try {
    failure = co_await answer_request(connection, commands);
  } catch (const std::exception& e) {
    internal = e.what();
  } catch (...) {
    internal = "unknown exception";
  }
  if (internal) {
    // A fault of ours still gets an answer; the connection goes on its own.
    log_line("client error: internal error: " + *internal);
    failure = co_await write_answer(connection, encode_response(error_response("internal error: " + *internal)));
  }
  if (failure) log_line("client error: " + failure->long_form());
  // Closing the handle ends the connection; nothing more is read.
  std::error_code ignored;
  connection.close(ignored);
  --connections->open;
}

// Waits before the next attempt after `failures` failures in a row; false
// when the loop was cancelled meanwhile.
asio::awaitable<bool> pause_before_retry(unsigned failures) {
  auto pause = ACCEPT_RETRY_FIRST;
  for (unsigned i = 1; i < failures && pause < ACCEPT_RETRY_MAX; ++i) pause *= 2;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::min(pause, ACCEPT_RETRY_MAX));
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !(co_await cancelled());
}

}  // namespace

void sweep_idle_connections() { Deadlines::instance().sweep(); }

asio::awaitable<Error> run_pipe_server(std::span<const Command> commands, asio::any_io_executor pool) {
  co_return co_await run_pipe_server(pipe_path(), commands, std::move(pool));
}

asio::awaitable<Error> run_pipe_server(std::string path, std::span<const Command> commands,
                                       asio::any_io_executor pool) {
  // A cancellation is seen through the slot and the checks below, never as
  // an exception out of a co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Error aborted = win::os_error(ERROR_OPERATION_ABORTED);
  const std::wstring wide_path = win::to_wide(path);
  PipeSecurity security;
  if (!security.build()) log_line("WARN: 管道安全描述符构造失败，退回默认 ACL（标准用户可能 EPERM 连不上）");

  auto first = create_instance(pool, wide_path, security, true);
  if (!first) co_return std::move(first).error();
  stream_handle listening = std::move(first).value();
  log_line("listening on " + path);
  auto connections = std::make_shared<Connections>();

  // The loop always owns one instance, so the name never lapses and nobody
  // else can create it with a descriptor of their own. A failed wait, or a
  // next instance that cannot be made, disconnects that instance and waits
  // on it again after a pause.
  unsigned failures = 0;  // in a row
  for (;;) {
    if (co_await cancelled()) co_return aborted;
    while (connections->open >= MAX_CONNECTIONS) {
      if (!co_await pause_before_retry(1)) co_return aborted;
    }
    const std::error_code ec = co_await wait_for_client(listening);
    // A client that connected as the cancellation came is dropped with the
    // instance: after a stop nobody may start anything.
    if (co_await cancelled()) co_return aborted;
    std::optional<Error> failure;
    if (ec) {
      failure = error_from(ec).prefixed("wait failed: ");
    } else if (auto next = create_instance(pool, wide_path, security, false)) {
      failures = 0;
      const bool busy = connections->open++ > 0;
      // The next instance exists before this one is handed off, so a new
      // client can connect while this one is served.
      asio::co_spawn(pool,
                     serve_connection(std::exchange(listening, std::move(next).value()), commands, connections, busy),
                     asio::detached);
      continue;
    } else {
      // That client is dropped unanswered; the instance stays ours.
      failure = std::move(next).error().prefixed("next instance failed: ");
    }
    DisconnectNamedPipe(listening.native_handle());
    log_line("pipe accept: " + failure->long_form() + "; retrying");
    if (!co_await pause_before_retry(++failures)) co_return aborted;
  }
}

asio::awaitable<void> pipe_loop_task(std::span<const Command> commands, asio::any_io_executor pool) {
  co_await pipe_loop_task(pipe_path(), commands, std::move(pool));
}

asio::awaitable<void> pipe_loop_task(std::string path, std::span<const Command> commands, asio::any_io_executor pool) {
  Error ended = co_await run_pipe_server(std::move(path), commands, pool);
  if (co_await cancelled()) co_return;  // stopped on purpose
  log_line("pipe loop ended: " + ended.long_form());
}

}  // namespace zel
