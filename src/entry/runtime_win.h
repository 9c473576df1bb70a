// The asynchronous runtime that console mode and the service share: one
// io_context run by one worker thread per logical processor, and the pipe
// server hosted on it.
#pragma once

#include <windows.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "common/error.h"

namespace zel {

class Runtime {
 public:
  // Starts the workers. A context or thread that cannot be created is an
  // error, never an exception.
  static Result<std::unique_ptr<Runtime>> start();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  asio::io_context::executor_type executor() { return context_.get_executor(); }

  // Console mode: serves the pipe until the server fails; returns its error.
  // The calling thread waits, sweeping idle connections meanwhile.
  Error serve_pipe();

  // Service: returns once `stop` is signalled (or cannot be waited on),
  // sweeping idle connections meanwhile. The calling thread waits, not a
  // worker.
  void wait_for_stop(HANDLE stop);

  // Service: spawns the pipe loop, which logs its own failure ("pipe loop
  // ended: {err}") and reports it to the Application log.
  void spawn_pipe_loop();
  // Stops the pipe loop accepting clients and returns once it has ended (its
  // listening instance is closed). Connections already being served go on.
  void cancel_pipe_loop();

  // Stops every task and joins the workers. Safe to call twice.
  void shutdown();

 private:
  Runtime() = default;

  // Declared before the context: destroying the context destroys the loop's
  // coroutine frame, which still refers to the signal's slot.
  asio::cancellation_signal pipe_cancel_;
  asio::io_context context_;
  // The pipe loop runs here so that its cancellation never races it.
  asio::strand<asio::io_context::executor_type> pipe_strand_{context_.get_executor()};
  std::promise<void> pipe_ended_;
  bool pipe_spawned_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zel
