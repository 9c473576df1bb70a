// The asynchronous runtime that console mode and the service share: the
// helper's state (entry/helper_state_win.h, which maps every thread), one
// io_context with one worker thread per logical processor, the threads for
// commands that block, and the pipe server hosted on them. Destroying it
// stops the workers, then waits for the commands still running, then ends
// the state.
//
// The first worker runs the context at all times; the others are started
// when the pipe server first serves more than one connection at once, and
// run the context only while it does: an idle helper has the first only.
// Nothing on the workers waits (commands that wait run on the command pool),
// so one thread keeps up with one client, and the others stay out of the way
// of each completion (under Wine every completion wakes every thread waiting
// on the port, and all but one find nothing).
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "common/error.h"
#include "control/command_pool_win.h"
#include "control/pipe_server_win.h"
#include "entry/helper_state_win.h"

namespace zel {

// Service mode: a pipe loop that ended with an error is started again after
// a pause, from PIPE_RESTART_FIRST doubling to PIPE_RESTART_MAX; a loop that
// had run at least PIPE_RESTART_MAX before it ended starts the count again.
inline constexpr std::chrono::milliseconds PIPE_RESTART_FIRST{1000};
inline constexpr std::chrono::milliseconds PIPE_RESTART_MAX{std::chrono::minutes(5)};

// One run of a pipe server until `stop` is signalled: nothing when it was
// stopped, why it ended otherwise.
using PipeLoop = std::function<std::optional<Error>(HANDLE stop)>;

class Runtime {
 public:
  // Builds the state, its core log under the brand's log folder, and starts
  // the workers. A context or thread that cannot be created is an error,
  // never an exception.
  static Result<std::unique_ptr<Runtime>> start();
  static Result<std::unique_ptr<Runtime>> start(HelperSeams seams);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context::executor_type executor() { return context_.get_executor(); }
  HelperState& state() { return *state_; }

  // Console mode: serves the pipe until the server fails (the brand's pipe
  // name is taken); returns its error. The calling thread serves as the
  // server's clock.
  Error serve_pipe();

  // Service: serves the pipe (the brand's, or `path`) until `stop` is
  // signalled, waiting out whoever holds the name meanwhile. Each time the
  // server ends with an error, "pipe loop ended: {err}" is logged (the first
  // also to the Application log) and the server is started again after a
  // pause (PIPE_RESTART_FIRST, ...); a stop during the pause returns at once.
  // On return no client is taken any more; connections already being served
  // go on. The calling thread waits, not a worker.
  void serve_pipe_until(HANDLE stop);
  void serve_pipe_until(HANDLE stop, const std::string& path);
  // The same around another loop (tests: one that fails on demand).
  static void serve_until(HANDLE stop, const PipeLoop& loop);

 private:
  explicit Runtime(std::unique_ptr<HelperState> state) : state_(std::move(state)), command_pool_(state_->refusals) {}

  // The options every pipe server of the runtime starts from: they tell it
  // when connections overlap.
  PipeServerOptions server_options();
  void set_overlapping(bool overlapping);
  // The body of the workers after the first: runs the context while
  // connections overlap, sleeps otherwise, until the runtime ends. Not a
  // BlockingPool: its threads take jobs one by one from a queue of their
  // own, these run asio's handlers and must wake to a flag, not a job.
  void serve_while_overlapping();
  // Starts the workers after the first that are missing; one that cannot be
  // started is tried again at the next overlap. Under lock_.
  void start_other_workers();

  // Declared in the order they must outlive each other: the commands use
  // the state and post their answers to the context.
  std::unique_ptr<HelperState> state_;
  asio::io_context context_;
  CommandPool command_pool_;
  std::mutex lock_;
  std::condition_variable overlap_;
  unsigned other_workers_wanted_ = 0;
  bool overlapping_ = false;  // under lock_, as are the two below
  bool stopping_ = false;
  std::vector<std::thread> other_workers_;
  std::thread first_worker_;
};

}  // namespace zel
