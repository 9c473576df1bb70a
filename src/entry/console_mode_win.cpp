#include "brand/brand_config_win.h"
#include "common/win/console_win.h"
#include "entry/modes_win.h"
#include "entry/runtime_win.h"

namespace zel {

Status run_console() {
  const std::string pipe = pipe_path();
  // Shown before the runtime is built, so it appears even when serving fails.
  write_stdout("[zel-tun-helper] console 模式，监听 " + pipe + "（Ctrl+C 退出）\n");
  auto runtime = Runtime::start();
  if (!runtime) return std::move(runtime).error();
  Error ended = (*runtime)->serve_pipe();
  (*runtime)->shutdown();
  // Stopped but never destroyed: a command still running on the command
  // pool posts its answer to it while the process ends.
  (void)runtime->release();
  return ended;
}

}  // namespace zel
