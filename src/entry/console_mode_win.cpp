#include "brand/brand_config_win.h"
#include "common/win/console_win.h"
#include "entry/modes_win.h"
#include "entry/runtime_win.h"
#include "guard/ipv6_guard_win.h"
#include "logging/log_line_win.h"

namespace zel {

Status run_console() {
  // Never as another brand than the sidecar names.
  if (const auto& brand = brand_load(); !brand) return brand.error();
  log_line(brand_sidecar_state());
  const std::string pipe = pipe_path();
  // Shown before the runtime is built, so it appears even when serving fails.
  write_stdout("[zel-tun-helper] console 模式，监听 " + pipe + "（Ctrl+C 退出）\n");
  // A console that cannot install the IPv6 guard (not elevated, the engine
  // refuses the transaction) would fail every tarn-start: said at once.
  if (auto rights = probe_guard_rights(); !rights) {
    const bool denied = rights.error().os_code() == static_cast<std::uint32_t>(ERROR_ACCESS_DENIED);
    write_stdout("[zel-tun-helper] warning: tarn-start will fail here: the IPv6 guard cannot be installed (" +
                 rights.error().message() + ")" + (denied ? "; run the console as administrator" : "") + "\n");
  }
  auto runtime = Runtime::start();
  if (!runtime) return std::move(runtime).error();
  return (*runtime)->serve_pipe();
}

}  // namespace zel
