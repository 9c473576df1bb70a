// The asynchronous runtime that console mode and the service share: one
// io_context run by one worker thread per logical processor, the threads
// for commands that block, and the pipe server hosted on them. Destroying
// it stops the workers, then waits for the commands still running.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "common/error.h"
#include "control/command_pool_win.h"

namespace zel {

class Runtime {
 public:
  // Starts the workers. A context or thread that cannot be created is an
  // error, never an exception.
  static Result<std::unique_ptr<Runtime>> start();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context::executor_type executor() { return context_.get_executor(); }

  // Console mode: serves the pipe until the server fails (the brand's pipe
  // name is taken); returns its error. The calling thread serves as the
  // server's clock.
  Error serve_pipe();

  // Service: serves `path` (the brand's pipe) until `stop` is signalled,
  // waiting out whoever holds the name meanwhile; any other failure is
  // logged as "pipe loop ended: {err}", reported to the Application log, and
  // the wait for the stop goes on. On return no client is taken any more;
  // connections already being served go on. The calling thread waits, not a
  // worker.
  void serve_pipe_until(HANDLE stop);
  void serve_pipe_until(HANDLE stop, const std::string& path);

 private:
  Runtime() = default;

  // Declared in the order they must outlive each other: the commands post
  // their answers to the context.
  asio::io_context context_;
  CommandPool command_pool_;
  std::vector<std::thread> workers_;
};

}  // namespace zel
