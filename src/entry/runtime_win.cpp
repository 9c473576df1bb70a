#include "entry/runtime_win.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "brand/log_line_win.h"
#include "brand/service_event_win.h"
#include "control/pipe_server_win.h"
#include "entry/commands_win.h"

namespace zel {

Result<std::unique_ptr<Runtime>> Runtime::start() {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime());
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([context = &runtime->context_] {
        // Idle workers must not return: the context has no work at first.
        auto guard = asio::make_work_guard(*context);
        context->run();
      });
    }
  } catch (const std::exception& e) {
    if (runtime) runtime->shutdown();
    return Error(std::string("cannot build the runtime: ") + e.what());
  }
  return runtime;
}

Error Runtime::serve_pipe() {
  std::promise<Error> ended;
  auto serve = [&ended, pool = executor()]() -> asio::awaitable<void> {
    ended.set_value(co_await run_pipe_server(helper_commands(), pool));
  };
  asio::co_spawn(context_, serve, [](std::exception_ptr failure) {
    // Errors come back as values; an exception is a broken invariant.
    if (failure) std::abort();
  });
  auto result = ended.get_future();
  while (result.wait_for(IDLE_SWEEP_INTERVAL) == std::future_status::timeout) sweep_idle_connections();
  return result.get();
}

void Runtime::wait_for_stop(HANDLE stop) {
  constexpr DWORD interval_ms = static_cast<DWORD>(std::chrono::milliseconds(IDLE_SWEEP_INTERVAL).count());
  // WAIT_OBJECT_0 is the stop; WAIT_FAILED cannot be waited out either way.
  while (WaitForSingleObject(stop, interval_ms) == WAIT_TIMEOUT) sweep_idle_connections();
}

namespace {

// pipe_loop_task as the service runs it: a service left without its pipe
// is also reported to the Application log, where an operator looks first.
asio::awaitable<void> service_pipe_loop(asio::any_io_executor pool) {
  Error ended = co_await run_pipe_server(helper_commands(), std::move(pool));
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return;  // stopped on purpose
  }
  const std::string detail = ended.long_form();
  log_line("pipe loop ended: " + detail);
  report_service_event(ServiceEvent::pipe_loop_ended, detail);
}

}  // namespace

void Runtime::spawn_pipe_loop() {
  pipe_spawned_ = true;
  asio::co_spawn(pipe_strand_, service_pipe_loop(executor()),
                 asio::bind_cancellation_slot(pipe_cancel_.slot(), [this](std::exception_ptr failure) {
                   // Errors come back as values; an exception is a broken invariant.
                   if (failure) std::abort();
                   pipe_ended_.set_value();
                 }));
}

void Runtime::cancel_pipe_loop() {
  if (!pipe_spawned_) return;
  asio::post(pipe_strand_, [this] { pipe_cancel_.emit(asio::cancellation_type::terminal); });
  pipe_ended_.get_future().wait();
}

void Runtime::shutdown() {
  context_.stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace zel
