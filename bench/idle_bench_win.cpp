// The helper idle in console mode against a minimal blocking pipe server,
// side by side: the time from process start until the pipe accepts a
// client, and the working set once it has answered one ping.
#include <windows.h>

#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "client/pipe_client_win.h"
#include "common/win/text_win.h"
#include "process_util_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

struct Figures {
  double start_ms = 0;
  std::size_t working_set = 0;
};

// `data` is the program's ProgramData: a folder of its own for each start,
// as its log folder is on a first start. A log folder left by an earlier
// start reads as the Wine user's here, so the helper would move it aside,
// which it does not on Windows, where that folder is its own.
Figures measure(const std::filesystem::path& exe, const std::vector<std::wstring>& args, const std::wstring& pipe,
                const std::filesystem::path& dir, const std::filesystem::path& data) {
  const auto begin = std::chrono::steady_clock::now();
  testing::ChildProcess server(exe, args, dir, {{L"ProgramData", data.native()}});
  Figures figures;
  if (!testing::wait_for_pipe(pipe, 20000)) return figures;
  figures.start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  (void)exchange_line(pipe, R"({"cmd":"ping"})", 10000);
  Sleep(1000);  // settled
  PROCESS_MEMORY_COUNTERS counters{};
  if (GetProcessMemoryInfo(server.handle(), &counters, sizeof counters)) figures.working_set = counters.WorkingSetSize;
  return figures;
}

int run(int rounds) {
  testing::TempDir dir;
  const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
  std::filesystem::copy_file(testing::bin_folder() / L"zel-tun-helper.exe", dir / L"zel-tun-helper.exe");
  testing::write_file(dir / L"zel-tun-helper.brand.json",
                      "{\"pipeName\":\"zel-idle-helper-" + win::to_utf8(suffix) + "\"}");
  Figures helper, floor;
  for (int i = 0; i < rounds; ++i) {
    const std::filesystem::path data = dir / (L"data-" + std::to_wstring(i));
    const Figures h = measure(dir / L"zel-tun-helper.exe", {L"--run-console"},
                              L"\\\\.\\pipe\\zel-idle-helper-" + suffix, dir.path(), data);
    const Figures f = measure(testing::bin_folder() / L"minimal_pipe_server.exe", {L"zel-idle-floor-" + suffix},
                              L"\\\\.\\pipe\\zel-idle-floor-" + suffix, dir.path(), data);
    helper.start_ms += h.start_ms / rounds;
    floor.start_ms += f.start_ms / rounds;
    helper.working_set = std::max(helper.working_set, h.working_set);
    floor.working_set = std::max(floor.working_set, f.working_set);
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("%-22s %12s %12s\n", "", "helper", "floor");
  std::printf("%-22s %12.1f %12.1f\n", "start to listening ms", helper.start_ms, floor.start_ms);
  std::printf("%-22s %12.1f %12.1f\n", "working set MiB", static_cast<double>(helper.working_set) / kMiB,
              static_cast<double>(floor.working_set) / kMiB);
  std::printf("start to listening: ratio %.2f\n", helper.start_ms / floor.start_ms);
  std::printf("idle working set: %+.2f MiB over the floor\n",
              (static_cast<double>(helper.working_set) - static_cast<double>(floor.working_set)) / kMiB);
  return 0;
}

}  // namespace
}  // namespace zel

int main(int argc, char** argv) { return zel::run(argc > 1 ? std::atoi(argv[1]) : 10); }
