#include "entry/runtime_win.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "brand/brand_config_win.h"
#include "common/win/log_location_win.h"
#include "common/win/os_error_win.h"
#include "control/pipe_server_win.h"
#include "logging/log_line_win.h"
#include "logging/service_event_win.h"
#include "trust/alarm_texts.h"

namespace zel {

namespace {

// How long a worker after the first waits for a handler before it looks
// again whether connections still overlap.
constexpr std::chrono::milliseconds OVERLAP_CHECK{100};

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::start() { return start(HelperSeams()); }

Result<std::unique_ptr<Runtime>> Runtime::start(HelperSeams seams) {
  std::unique_ptr<Runtime> runtime;
  try {
    auto state =
        std::make_unique<HelperState>(win::log_folder(brand_config().logTag) / win::CORE_LOG_NAME, std::move(seams));
    runtime.reset(new Runtime(std::move(state)));
    runtime->other_workers_wanted_ = std::max(1u, std::thread::hardware_concurrency()) - 1;
    runtime->first_worker_ = std::thread([context = &runtime->context_] {
      // An idle worker must not return: the context has no work at first.
      auto guard = asio::make_work_guard(*context);
      context->run();
    });
  } catch (const std::exception& e) {
    return Error(std::string("cannot build the runtime: ") + e.what());
  }
  return runtime;
}

Runtime::~Runtime() {
  std::vector<std::thread> others;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    others = std::move(other_workers_);
  }
  overlap_.notify_all();
  context_.stop();
  if (first_worker_.joinable()) first_worker_.join();
  for (std::thread& worker : others) worker.join();
}

PipeServerOptions Runtime::server_options() {
  PipeServerOptions options;
  options.overlapping = [this](bool overlapping) { set_overlapping(overlapping); };
  return options;
}

void Runtime::set_overlapping(bool overlapping) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (overlapping_ == overlapping || stopping_) return;
    overlapping_ = overlapping;
    if (overlapping) start_other_workers();
  }
  if (overlapping) overlap_.notify_all();
}

void Runtime::start_other_workers() {
  while (other_workers_.size() < other_workers_wanted_) {
    try {
      other_workers_.emplace_back([this] { serve_while_overlapping(); });
    } catch (const std::system_error&) {
      return;  // the first worker serves everyone meanwhile
    }
  }
}

void Runtime::serve_while_overlapping() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    overlap_.wait(guard, [this] { return overlapping_ || stopping_; });
    if (stopping_) return;
    guard.unlock();
    // One handler at a time, or a short wait for one, so that the end of
    // the overlap is seen soon even when nothing comes.
    bool overlapping = true;
    while (overlapping && !context_.stopped()) {
      context_.run_one_for(OVERLAP_CHECK);
      guard.lock();
      overlapping = overlapping_;
      guard.unlock();
    }
    guard.lock();
  }
}

Error Runtime::serve_pipe() {
  // Without a stop, the server returns only when it fails.
  std::optional<Error> failed =
      zel::serve_pipe(pipe_path(), state_->commands(), executor(), command_pool_, nullptr, server_options());
  return failed ? std::move(*failed) : win::os_error(ERROR_OPERATION_ABORTED);
}

void Runtime::serve_pipe_until(HANDLE stop) { serve_pipe_until(stop, pipe_path()); }

void Runtime::serve_pipe_until(HANDLE stop, const std::string& path) {
  serve_until(stop, [this, &path](HANDLE stop_event) {
    PipeServerOptions options = server_options();
    options.retry_first_instance = true;
    options.descriptor = SERVICE_PIPE_SDDL;
    return zel::serve_pipe(path, state_->commands(), executor(), command_pool_, stop_event, std::move(options));
  });
}

void Runtime::serve_until(HANDLE stop, const PipeLoop& loop) {
  // Only the first: an operator looks in the Application log first, and a
  // loop that keeps failing must not flood it.
  bool reported = false;
  auto pause = PIPE_RESTART_FIRST;
  for (;;) {
    const ULONGLONG started = GetTickCount64();
    std::optional<Error> failed = loop(stop);
    if (!failed) return;  // stopped
    const std::string detail = failed->long_form();
    log_line(std::string(alarm::PIPE_LOOP_ENDED) + ": " + detail);
    if (!reported) report_service_event(ServiceEvent::pipe_loop_ended, detail);
    reported = true;
    // A loop that served for a long while before it ended starts the count again.
    if (GetTickCount64() - started >= static_cast<ULONGLONG>(PIPE_RESTART_MAX.count())) pause = PIPE_RESTART_FIRST;
    if (WaitForSingleObject(stop, static_cast<DWORD>(pause.count())) != WAIT_TIMEOUT) return;
    pause = std::min(pause * 2, PIPE_RESTART_MAX);
  }
}

}  // namespace zel
