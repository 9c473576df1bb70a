#include "control/pipe_server_win.h"

#include <sddl.h>

#include <algorithm>
#include <optional>
#include <string>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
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
    } else if (code == ERROR_PIPE_CONNECTED) {
      // The client came between the creation of the instance and this call.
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

// Reads up to and including the first line feed, or to the end of the stream.
asio::awaitable<Result<std::string>> read_request_line(stream_handle& connection) {
  std::string line;
  char buffer[8192];
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await connection.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (ec.category() == asio::system_category() && ec.value() == ERROR_BROKEN_PIPE)) {
      co_return line;  // the client closed its end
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

// Reads one request, answers it. Returns the failure that cut it short.
asio::awaitable<std::optional<Error>> answer_request(stream_handle& connection, std::span<const Command> commands) {
  auto line = co_await read_request_line(connection);
  if (!line) co_return std::move(line).error();
  if (line->empty()) co_return std::nullopt;  // connected and closed without a word
  if (!is_valid_utf8(*line)) co_return Error("stream did not contain valid UTF-8");
  // The command runs to completion on this worker thread.
  std::string answer = encode_response(handle_request(trim_unicode_whitespace(*line), commands));
  answer += '\n';
  std::error_code ec;
  const std::size_t written =
      co_await asio::async_write(connection, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return error_from(ec);
  if (written < answer.size()) co_return Error("write zero");
  co_return std::nullopt;
}

asio::awaitable<void> serve_connection(stream_handle connection, std::span<const Command> commands) {
  if (auto failure = co_await answer_request(connection, commands)) {
    log_line("client error: " + failure->long_form());
  }
  // Closing the handle ends the connection; nothing more is read.
}

}  // namespace

asio::awaitable<Error> run_pipe_server(std::span<const Command> commands, asio::any_io_executor pool) {
  // A cancellation is seen through the slot and the checks below, never as
  // an exception out of a co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Error aborted = win::os_error(ERROR_OPERATION_ABORTED);
  const std::string path = pipe_path();
  const std::wstring wide_path = win::to_wide(path);
  PipeSecurity security;
  if (!security.build()) log_line("WARN: 管道安全描述符构造失败，退回默认 ACL（标准用户可能 EPERM 连不上）");

  auto first = create_instance(pool, wide_path, security, true);
  if (!first) co_return std::move(first).error();
  stream_handle listening = std::move(first).value();
  log_line("listening on " + path);

  for (;;) {
    if (co_await cancelled()) co_return aborted;
    const std::error_code ec = co_await wait_for_client(listening);
    // A client that connected as the cancellation came is dropped with the
    // instance: after a stop nobody may start anything.
    if (co_await cancelled()) co_return aborted;
    if (ec) co_return error_from(ec);
    // The next instance exists before this one is handed off, so a new client
    // can connect while this one is served.
    auto next = create_instance(pool, wide_path, security, false);
    if (!next) co_return std::move(next).error();  // `listening` closes: that client gets no answer
    asio::co_spawn(pool, serve_connection(std::exchange(listening, std::move(next).value()), commands), asio::detached);
  }
}

asio::awaitable<void> pipe_loop_task(std::span<const Command> commands, asio::any_io_executor pool) {
  Error ended = co_await run_pipe_server(commands, pool);
  if (co_await cancelled()) co_return;  // stopped on purpose
  log_line("pipe loop ended: " + ended.long_form());
}

}  // namespace zel
