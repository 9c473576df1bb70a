// Round trips through the helper's pipe against a minimal blocking echo
// server with the same pipe options and the same client, side by side in one
// run; each server in a process of its own, measured from this one.
//
//   pipe_bench.exe [ROUNDS]              run the comparison
//   pipe_bench.exe --echo-server NAME    (internal) serve NAME until killed
//   pipe_bench.exe --ping NAME N [C]     C clients (one unless given), each N
//                                        pings in a row (for counting the
//                                        emulator's requests)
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
#include "control/pipe_instance_win.h"

#include "process_util_win.h"
#include "temp_dir_win.h"
#include "wire_texts.h"

namespace zel {
namespace {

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
      const std::string reply = std::string(testing::PONG) + "\n";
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
        if (!line || *line != testing::PONG) ++failures;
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
  for (const std::wstring* pipe : {&helper_pipe, &echo_pipe}) {
    if (!testing::wait_for_pipe(*pipe, 15000)) {
      std::fprintf(stderr, "servers did not start\n");
      return 1;
    }
    measure(*pipe, 1, 20);  // warm up
  }

  // The servers take turns in batches, so that a change in the machine's
  // load during the run falls on all alike.
  constexpr int kBatches = 4;
  struct Server {
    const char* label;
    const std::wstring* pipe;
    Figures total{};
  };
  Server servers[] = {{"helper", &helper_pipe}, {"echo", &echo_pipe}};
  std::printf("%-8s %8s %10s %10s  (us per request)\n", "clients", "requests", "helper", "echo");
  for (int clients : {1, 64}) {
    const int each = std::max(1, (clients == 1 ? rounds : rounds / 8) / kBatches);
    for (Server& server : servers) server.total = {};
    for (int batch = 0; batch < kBatches; ++batch) {
      for (Server& server : servers) {
        const Figures f = measure(*server.pipe, clients, each);
        server.total.seconds += f.seconds;
        server.total.requests += f.requests;
        server.total.failures += f.failures;
      }
    }
    double us[2];
    int failures = 0;
    for (int i = 0; i < 2; ++i) {
      us[i] = servers[i].total.seconds * 1e6 / servers[i].total.requests;
      failures += servers[i].total.failures;
    }
    std::printf("%-8d %8d %10.1f %10.1f%s\n", clients, servers[0].total.requests, us[0], us[1],
                failures ? "  (failures!)" : "");
    std::printf("ping round trip, %d client%s: ratio %.2f (goal %s)\n", clients, clients == 1 ? "" : "s", us[0] / us[1],
                clients == 1 ? "1.5" : "1.2");
  }
  return 0;
}

}  // namespace
}  // namespace zel

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo-server") return zel::run_echo_server(zel::win::to_wide(argv[2]));
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--ping") {
    const int clients = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;
    const zel::Figures f = zel::measure(L"\\\\.\\pipe\\" + zel::win::to_wide(argv[2]), clients, std::atoi(argv[3]));
    return f.failures == 0 ? 0 : 1;
  }
  return zel::run_comparison(argc > 1 ? std::atoi(argv[1]) : 2000);
}
