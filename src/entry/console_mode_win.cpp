#include <windows.h>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "brand/brand_config_win.h"
#include "common/win/console_win.h"
#include "control/pipe_server_win.h"
#include "entry/commands_win.h"
#include "entry/modes_win.h"

namespace zel {

Status run_console() {
  const std::string pipe = pipe_path();
  // Shown before the runtime is built, so it appears even when serving fails.
  write_stdout("[zel-tun-helper] console 模式，监听 " + pipe + "（Ctrl+C 退出）\n");

  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(workers));
  std::promise<Error> ended;
  auto serve = [&ended]() -> asio::awaitable<void> { ended.set_value(co_await run_pipe_server(helper_commands())); };
  asio::co_spawn(runtime, serve, [&ended](std::exception_ptr failure) {
    if (failure) ended.set_value(Error("pipe server failed unexpectedly"));
  });

  std::vector<std::thread> threads;
  std::optional<Error> failure;
  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::system_error& e) {
    failure = Error(std::string("cannot start the runtime: ") + e.what());
  }
  if (!failure) failure = ended.get_future().get();
  runtime.stop();
  for (std::thread& thread : threads) thread.join();
  return std::move(*failure);
}

}  // namespace zel
