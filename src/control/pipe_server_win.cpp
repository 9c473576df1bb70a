#include "control/pipe_server_win.h"

// GCC 12 takes asio's coroutine frame allocator for a mismatched new/delete
// pair in the accept loop (a known false positive); the frame is allocated
// and freed by the same class.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "common/win/wait_ms_win.h"
#include "control/connection_slots.h"
#include "logging/log_line_win.h"
#include "logging/service_event_win.h"

namespace zel {

namespace {

using asio::windows::stream_handle;

// The account a client counts against when its own cannot be read.
constexpr const char* UNKNOWN_ACCOUNT = "?";

using Clock = std::chrono::steady_clock;

// What one server owns. Its connections share it, so it lives as long as
// the last of them, which may outlast serve_pipe.
struct Server {
  Server(std::wstring name, asio::any_io_executor executor, std::span<const Command> commands,
         CommandPool& command_pool, const PipeServerOptions& options)
      : path(std::move(name)),
        pool(executor),
        strand(asio::make_strand(std::move(executor))),
        client_account(options.client_account),
        request_timeout(options.request_timeout),
        slots(options.max_connections, options.overlapping),
        context(std::make_shared<ConnectionContext>(
            commands,
            ConnectionOptions{options.request_timeout, options.answer_timeout, options.lane_wait, options.read_client},
            command_pool)) {}

  const std::wstring path;
  const asio::any_io_executor pool;
  // The accept loop and its stop run here, one at a time.
  const asio::strand<asio::any_io_executor> strand;
  const std::function<Result<std::string>(HANDLE)> client_account;
  const std::chrono::milliseconds request_timeout;
  PipeSecurity security;
  ConnectionSlots slots;
  const std::shared_ptr<ConnectionContext> context;

  // Touched on the strand only. The stop cancels whatever the loop waits
  // for: a client on the listening instance, a free place, a pause.
  bool stopping = false;
  HANDLE listening = nullptr;
  asio::steady_timer* pause = nullptr;
  // Counts the waits for a place, so that a deadline meant for an earlier
  // wait never cuts a later one short.
  unsigned place_waits = 0;
};

// Stops the accept loop; runs on its strand.
void stop_accepting(Server& server) {
  server.stopping = true;
  if (server.listening != nullptr) CancelIoEx(server.listening, nullptr);
  server.slots.cancel_wait();
  if (server.pause != nullptr) server.pause->cancel();
}

// Completes with true once the server has a free place (through the port
// even when it has one now), with false when the wait is cancelled. A connection that ends
// signals it; nothing polls. Resumes the loop on its own executor.
asio::awaitable<bool> free_place(ConnectionSlots& slots) {
  auto initiate = [&slots](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto wake = [shared, executor](bool freed) {
      asio::post(executor, [shared, freed]() { std::move (*shared)(freed); });
    };
    if (!slots.wait_for_free(wake)) wake(true);
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
}

// Waits before the next attempt after `failures` failures in a row, unless
// stopped meanwhile.
asio::awaitable<void> pause_before_retry(Server& server, unsigned failures) {
  auto pause = ACCEPT_RETRY_FIRST;
  for (unsigned i = 1; i < failures && pause < ACCEPT_RETRY_MAX; ++i) pause *= 2;
  asio::steady_timer timer(server.strand, std::min(pause, ACCEPT_RETRY_MAX));
  server.pause = &timer;
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  server.pause = nullptr;
}

// Like free_place, but gives up (false) at `deadline`: the client already
// connected to the listening instance must not wait with no bound.
asio::awaitable<bool> free_place_by(std::shared_ptr<Server> server, Clock::time_point deadline) {
  const unsigned wait = ++server->place_waits;
  asio::steady_timer timer(server->strand, deadline);
  timer.async_wait([server, wait](std::error_code ec) {
    if (!ec && server->place_waits == wait) server->slots.cancel_wait();
  });
  const bool freed = co_await free_place(server->slots);
  timer.cancel();
  co_return freed;
}

asio::awaitable<void> serve_and_give_back(std::shared_ptr<Server> server, stream_handle connection, std::string account,
                                          Clock::time_point connected) {
  co_await serve_connection(std::move(connection), connected, server->context);
  server->slots.give_back(account);
}

// Gives a connected instance a place and a task of its own, or closes it
// unanswered when its account holds its share already. The server has a
// free place.
void admit(const std::shared_ptr<Server>& server, stream_handle connection, std::string account,
           Clock::time_point connected) {
  if (!server->slots.take(account)) {
    server->context->client_errors.report("client error: account " + account + " holds " +
                                          std::to_string(server->slots.max_per_account()) +
                                          " connections already; refused");
    std::error_code ignored;
    connection.close(ignored);
    return;
  }
  asio::co_spawn(server->pool, serve_and_give_back(server, std::move(connection), std::move(account), connected),
                 asio::detached);
}

// The loop always owns one instance, so the name never lapses and nobody
// else can create it with a descriptor of their own. A client that connects
// while every place is taken waits for one within its request deadline,
// counted from its connection, and is disconnected unanswered past it. A
// failed wait, or a next instance that cannot be made, disconnects that
// instance and waits on it again after a pause. Ends only when stopped
// (stop_accepting), closing its instance. Runs on the server's strand.
asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, stream_handle listening) {
  unsigned failures = 0;  // in a row
  for (;;) {
    server->listening = listening.native_handle();
    if (server->stopping) break;
    const std::error_code ec = co_await wait_for_client(listening);
    // A client that connected as the stop came is dropped with the
    // instance: after a stop nobody may start anything.
    if (server->stopping) break;
    std::optional<Error> failure;
    if (ec) {
      failure = error_from(ec).prefixed("wait failed: ");
    } else {
      const Clock::time_point connected = Clock::now();
      // Read now, before the client can hand its handle on or go.
      auto read = server->client_account(listening.native_handle());
      std::string account = read ? std::move(read).value() : UNKNOWN_ACCOUNT;
      // Only this loop takes places: one free now stays free.
      if (server->slots.held() >= server->slots.max() &&
          !co_await free_place_by(server, connected + server->request_timeout)) {
        if (server->stopping) break;
        server->context->client_errors.report("client error: no place free within " +
                                              duration_text(server->request_timeout) + " of connecting; closed");
        DisconnectNamedPipe(listening.native_handle());
        continue;
      }
      if (auto next = create_instance(server->pool, server->path, server->security, false)) {
        failures = 0;
        // The next instance exists before this one is handed off, so a new
        // client can connect while this one is served.
        admit(server, std::exchange(listening, std::move(next).value()), std::move(account), connected);
        continue;
      } else {
        // That client is dropped unanswered; the instance stays ours.
        failure = std::move(next).error().prefixed("next instance failed: ");
      }
    }
    DisconnectNamedPipe(listening.native_handle());
    log_line("pipe accept: " + failure->long_form() + "; retrying");
    co_await pause_before_retry(*server, ++failures);
  }
  // Closed here, before the loop's end is reported: the name is free once
  // serve_pipe returns.
  server->listening = nullptr;
  std::error_code ignored;
  listening.close(ignored);
}

// True when `stop` is signalled (or cannot be waited on) within `time`.
bool stopped_within(HANDLE stop, std::chrono::milliseconds time) {
  if (stop == nullptr) {
    Sleep(win::wait_ms(time));
    return false;
  }
  return WaitForSingleObject(stop, win::wait_ms(time)) != WAIT_TIMEOUT;
}

// The errors a first instance gets when someone else holds the name
// (Windows refuses the first-instance flag with the first, a holder that
// allows one instance gives the second).
bool name_is_taken(const Error& error) {
  const auto code = error.os_code();
  return code == static_cast<std::uint32_t>(ERROR_ACCESS_DENIED) || code == static_cast<std::uint32_t>(ERROR_PIPE_BUSY);
}

}  // namespace

std::optional<Error> serve_pipe(const std::string& path, std::span<const Command> commands, asio::any_io_executor pool,
                                CommandPool& command_pool, HANDLE stop, PipeServerOptions options) {
  auto server = std::make_shared<Server>(win::to_wide(path), pool, commands, command_pool, options);
  if (auto built = server->security.build(options.descriptor); !built) {
    log_line("WARN: 管道安全描述符构造失败，退回默认 ACL（标准用户可能 EPERM 连不上）");
  }
  auto first = create_instance(pool, server->path, server->security, true);
  // Someone else may hold the name for a while (a program that squats it
  // while the service restarts): the service waits it out.
  for (auto pause = FIRST_INSTANCE_RETRY_FIRST; !first; pause = std::min(pause * 2, FIRST_INSTANCE_RETRY_MAX)) {
    if (!options.retry_first_instance || !name_is_taken(first.error())) return std::move(first).error();
    const std::string detail = first.error().long_form();
    log_line("pipe accept: first instance failed: " + detail + "; retrying");
    // The operator's Event Viewer hears of it once, at the first failure.
    if (pause == FIRST_INSTANCE_RETRY_FIRST) report_service_event(ServiceEvent::first_instance_retrying, detail);
    if (stopped_within(stop, pause)) return std::nullopt;
    first = create_instance(pool, server->path, server->security, true);
  }
  log_line("listening on " + path);

  // Set once the loop has ended. Its frame may still be unwinding then, so
  // nothing it refers to lives on this thread's stack.
  auto ended = std::make_shared<win::UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!*ended) return win::last_error().prefixed("CreateEventW: ");
  asio::co_spawn(server->strand, accept_loop(server, std::move(first).value()), [ended](std::exception_ptr failure) {
    // Errors come back as values; an exception is a broken invariant.
    if (failure) std::abort();
    SetEvent(ended->get());
  });

  // The server's clock is the thread that waits for it anyway: no timer
  // thread, and no host can forget to sweep.
  const HANDLE waits[] = {ended->get(), stop};
  const DWORD count = stop == nullptr ? 1 : 2;
  const DWORD interval = win::wait_ms(options.sweep_interval);
  DWORD woken = WAIT_TIMEOUT;
  while ((woken = WaitForMultipleObjects(count, waits, FALSE, interval)) == WAIT_TIMEOUT) {
    server->context->deadlines.sweep();
    server->context->client_errors.tick();
  }
  if (woken != WAIT_OBJECT_0) {
    // Stopped (or the wait failed, which cannot be waited out either).
    asio::post(server->strand, [server] { stop_accepting(*server); });
    WaitForSingleObject(ended->get(), INFINITE);
  }
  return std::nullopt;
}

}  // namespace zel
