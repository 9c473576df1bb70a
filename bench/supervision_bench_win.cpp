// tarn-start and tarn-stop through the helper against the bare calls they are
// built on, side by side in one run: the floor of a start is CreateProcess of
// the same stand-in core (suspended) plus a kill-on-close job and ResumeThread;
// the floor of a stop is TerminateProcess plus the wait for the exit.
//
//   supervision_bench.exe [ROUNDS]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/pipe_client_win.h"
#include "client/response_reader.h"
#include "common/win/child_process_win.h"
#include "common/win/job_win.h"
#include "helper_instance_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Totals {
  double start_us = 0;
  double stop_us = 0;
  int failures = 0;
};

Totals through_helper(const testing::HelperInstance& helper, int rounds) {
  Totals totals;
  for (int i = 0; i < rounds; ++i) {
    auto begin = Clock::now();
    auto started = exchange_line(helper.pipe_path(), R"({"cmd":"tarn-start","args":["--tun_mode"]})", 30000);
    totals.start_us += micros_since(begin);
    auto response = started ? parse_response(*started) : Result<Response>(Error("no answer"));
    if (!response || !response->ok || !response->pid) {
      ++totals.failures;
      continue;
    }
    begin = Clock::now();
    auto stopped =
        exchange_line(helper.pipe_path(), R"({"cmd":"tarn-stop","pid":)" + std::to_string(*response->pid) + "}", 30000);
    totals.stop_us += micros_since(begin);
    if (!stopped || stopped->find("\"exit_confirmed\":true") == std::string::npos) ++totals.failures;
  }
  return totals;
}

Totals bare(const std::filesystem::path& core, int rounds) {
  Totals totals;
  for (int i = 0; i < rounds; ++i) {
    auto begin = Clock::now();
    auto input = win::open_null_device(GENERIC_READ);
    auto output = win::open_null_device(GENERIC_WRITE);
    win::SpawnOptions options = win::SpawnOptions::streams(input->get(), output->get(), output->get());
    options.working_folder = core.parent_path();
    options.creation_flags = CREATE_SUSPENDED;
    auto child = win::spawn_process(core, {L"--tun_mode"}, options);
    auto job = win::create_job();
    if (!child || !job || !win::set_kill_on_close(job->get()) ||
        !AssignProcessToJobObject(job->get(), child->process.get()) || ResumeThread(child->thread.get()) == DWORD(-1)) {
      ++totals.failures;
      continue;
    }
    totals.start_us += micros_since(begin);
    begin = Clock::now();
    TerminateProcess(child->process.get(), 1);
    WaitForSingleObject(child->process.get(), INFINITE);
    totals.stop_us += micros_since(begin);
  }
  return totals;
}

int run(int rounds) {
  testing::TempDir dir;
  const auto core = dir / L"core" / L"nb-core.exe";
  std::filesystem::create_directories(core.parent_path());
  std::filesystem::copy_file(testing::bin_folder() / L"fake_core.exe", core);
  testing::write_file(dir / L"script.txt", "run\n");
  testing::HelperInstance helper({{L"ZEL_HELPER_DEV", L"1"},
                                  {L"ZEL_NB_CORE", core.native()},
                                  {L"ZEL_FAKE_CORE_DIR", dir.path().native()},
                                  {L"ZEL_FAKE_WFP_DIR", dir.path().native()}});
  if (!helper.ready()) {
    std::fprintf(stderr, "helper did not start\n");
    return 1;
  }
  SetEnvironmentVariableW(L"ZEL_FAKE_CORE_DIR", dir.path().c_str());
  through_helper(helper, 2);  // warm up both
  bare(core, 2);

  const Totals h = through_helper(helper, rounds);
  const Totals b = bare(core, rounds);
  std::printf("%-10s %8s %12s %12s\n", "operation", "rounds", "helper us", "floor us");
  std::printf("%-10s %8d %12.0f %12.0f\n", "tarn-start", rounds, h.start_us / rounds, b.start_us / rounds);
  std::printf("%-10s %8d %12.0f %12.0f%s\n", "tarn-stop", rounds, h.stop_us / rounds, b.stop_us / rounds,
              (h.failures + b.failures) ? "  (failures!)" : "");
  std::printf("tarn-start: ratio %.2f\n", h.start_us / b.start_us);
  std::printf("tarn-stop: ratio %.2f\n", h.stop_us / b.stop_us);
  return 0;
}

}  // namespace
}  // namespace zel

// 18 rounds and the 2 of the warm-up: one account may start 20 cores a
// minute, and the bench's helper serves one account.
int main(int argc, char** argv) { return zel::run(argc > 1 ? std::atoi(argv[1]) : 18); }
