// The asynchronous runtime that console mode and the service share: one
// io_context run by one worker thread per logical processor, and the pipe
// server hosted on it.
#pragma once

#include <windows.h>

#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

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

  // Console mode: serves the pipe until the server fails (the brand's pipe
  // name is taken); returns its error. The calling thread serves as the
  // server's clock.
  Error serve_pipe();

  // Service: serves the pipe until `stop` is signalled, waiting out whoever
  // holds the name meanwhile; a failure is logged as "pipe loop ended:
  // {err}" and the wait for the stop goes on. On return no client is taken
  // any more; connections already being served go on. The calling thread
  // waits, not a worker.
  void serve_pipe_until(HANDLE stop);

  // Stops every task and joins the workers. Safe to call twice.
  void shutdown();

 private:
  Runtime() = default;

  asio::io_context context_;
  std::vector<std::thread> workers_;
};

}  // namespace zel
