// Round trips through the helper's pipe against a minimal blocking echo
// server with the same pipe options and the same client, side by side in one
// run; both servers in processes of their own, measured from this one.
//
//   pipe_bench.exe [ROUNDS]            run the comparison
//   pipe_bench.exe --echo-server NAME  (internal) serve NAME until killed
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/pipe_client_win.h"
#include "common/win/handle_win.h"
#include "common/win/text_win.h"
#include "control/pipe_server_win.h"
#include "process_util_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

constexpr const char* kPong = R"({"ok":true,"version":"0.1.0","capabilities":["tun-ipv6-guard-v1"]})";

// The floor: a minimal blocking echo server. Four threads, each looping on
// an instance of its own: wait for a client, create the next instance, read
// a line, answer, close. No thread per connection, no completion port.
constexpr int kEchoThreads = 4;

int run_echo_server(const std::wstring& name) {
  const std::wstring path = L"\\\\.\\pipe\\" + name;
  auto create = [&path] {
    return win::UniqueFile(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_MODE, PIPE_UNLIMITED_INSTANCES,
                                            PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0, nullptr));
  };
  auto serve = [&create] {
    win::UniqueFile listening = create();
    while (listening) {
      if (!ConnectNamedPipe(listening.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
          GetLastError() != ERROR_NO_DATA) {
        return;
      }
      win::UniqueFile connected = std::exchange(listening, create());
      std::string line;
      char buffer[8192];
      DWORD n = 0;
      while (line.find('\n') == std::string::npos && ReadFile(connected.get(), buffer, sizeof buffer, &n, nullptr) &&
             n > 0) {
        line.append(buffer, n);
      }
      const std::string reply = std::string(kPong) + "\n";
      DWORD written = 0;
      WriteFile(connected.get(), reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kEchoThreads; ++i) threads.emplace_back(serve);
  for (std::thread& thread : threads) thread.join();
  return 1;
}

struct Figures {
  double seconds;
  int requests;
  int failures;
};

Figures measure(const std::wstring& pipe, int clients, int rounds_each) {
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int r = 0; r < rounds_each; ++r) {
        auto line = exchange_line(pipe, R"({"cmd":"ping"})", 30000);
        if (!line || *line != kPong) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), clients * rounds_each, failures.load()};
}

int run_comparison(int rounds) {
  testing::TempDir dir;
  const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
  const std::wstring helper_name = L"zel-bench-helper-" + suffix;
  const std::wstring echo_name = L"zel-bench-echo-" + suffix;

  std::filesystem::copy_file(testing::bin_folder() / L"zel-tun-helper.exe", dir / L"zel-tun-helper.exe");
  testing::write_file(dir / L"zel-tun-helper.brand.json", "{\"pipeName\":\"" + win::to_utf8(helper_name) + "\"}");
  testing::ChildProcess helper(dir / L"zel-tun-helper.exe", {L"--run-console"}, dir.path(),
                               {{L"ProgramData", (dir / L"data").native()}});
  testing::ChildProcess echo(testing::bin_folder() / L"pipe_bench.exe", {L"--echo-server", echo_name}, dir.path());
  const std::wstring helper_pipe = L"\\\\.\\pipe\\" + helper_name;
  const std::wstring echo_pipe = L"\\\\.\\pipe\\" + echo_name;
  if (!testing::wait_for_pipe(helper_pipe, 15000) || !testing::wait_for_pipe(echo_pipe, 15000)) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  measure(helper_pipe, 1, 20);  // warm up both
  measure(echo_pipe, 1, 20);

  // The two servers take turns in batches, so that a change in the
  // machine's load during the run falls on both alike.
  constexpr int kBatches = 4;
  std::printf("%-10s %8s %12s %12s\n", "clients", "requests", "helper us/rq", "echo us/rq");
  for (int clients : {1, 64}) {
    const int each = std::max(1, (clients == 1 ? rounds : rounds / 8) / kBatches);
    Figures h{}, e{};
    for (int batch = 0; batch < kBatches; ++batch) {
      for (auto [pipe, total] : {std::pair{&helper_pipe, &h}, std::pair{&echo_pipe, &e}}) {
        const Figures f = measure(*pipe, clients, each);
        total->seconds += f.seconds;
        total->requests += f.requests;
        total->failures += f.failures;
      }
    }
    const double h_us = h.seconds * 1e6 / h.requests;
    const double e_us = e.seconds * 1e6 / e.requests;
    std::printf("%-10d %8d %12.1f %12.1f%s\n", clients, h.requests, h_us, e_us,
                (h.failures + e.failures) ? "  (failures!)" : "");
    std::printf("ping round trip, %d client%s: ratio %.2f\n", clients, clients == 1 ? "" : "s", h_us / e_us);
  }
  return 0;
}

}  // namespace
}  // namespace zel

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo-server") return zel::run_echo_server(zel::win::to_wide(argv[2]));
  return zel::run_comparison(argc > 1 ? std::atoi(argv[1]) : 2000);
}
