// The stand-in core writing 200 MB to standard output as fast as it can:
// with the capture attached, drained by a bare pipe reader (the floor) and
// on the null device, side by side in one run; the capture also with its
// writer appending chunk by chunk rather than a gathered batch with one
// write. Prints the times and the captures' ratios to the floor, and checks
// that
// the bytes in the core log plus the bytes counted as dropped are exactly
// what the core wrote.
//
//   capture_bench.exe [BYTES]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/win/child_process_win.h"
#include "process_util_win.h"
#include "rolling_log/core_capture_win.h"
#include "rolling_log/rolling_file_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

struct Log {
  std::mutex lock;
  std::vector<std::string> entries;
};

std::uint64_t number_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

struct CoreRun {
  double seconds = -1;
  DWORD pid = 0;
};

CoreRun run_core(std::uint64_t bytes, std::optional<CoreLogCapture> capture) {
  auto input = win::open_null_device(GENERIC_READ);
  auto null_output = win::open_null_device(GENERIC_WRITE);
  auto out = win::make_output_pipe(CORE_OUTPUT_PIPE_SIZE);
  auto err = win::make_output_pipe(CORE_OUTPUT_PIPE_SIZE);
  const bool captured = capture.has_value();
  const auto start = std::chrono::steady_clock::now();
  auto child =
      win::spawn_process(testing::bin_folder() / L"fake_core.exe", {L"burst:" + std::to_wstring(bytes)},
                         win::SpawnOptions::streams(input->get(), captured ? out->write.get() : null_output->get(),
                                                    captured ? err->write.get() : null_output->get()));
  out->write.reset();
  err->write.reset();
  if (!child) return {};
  if (captured) attach_capture(std::move(*capture), child->pid, std::move(out->read), std::move(err->read));
  WaitForSingleObject(child->process.get(), INFINITE);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), child->pid};
}

// The floor under this platform: the same pipe drained by a bare loop of
// 8,192-byte reads, nothing queued or written.
double run_core_drained(std::uint64_t bytes) {
  auto input = win::open_null_device(GENERIC_READ);
  auto out = win::make_output_pipe(CORE_OUTPUT_PIPE_SIZE);
  const auto start = std::chrono::steady_clock::now();
  auto child = win::spawn_process(testing::bin_folder() / L"fake_core.exe", {L"burst:" + std::to_wstring(bytes)},
                                  win::SpawnOptions::streams(input->get(), out->write.get(), out->write.get()));
  out->write.reset();
  if (!child) return -1;
  std::vector<char> buffer(8192);
  DWORD n = 0;
  while (ReadFile(out->read.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
  }
  WaitForSingleObject(child->process.get(), INFINITE);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One capture of `bytes` through a writer of its own into `path`: the core's
// time, and whether the bytes in the core log plus those counted as
// dropped are exactly the output.
struct Captured {
  double seconds = -1;
  std::uint64_t in_log = 0;
  std::uint64_t dropped = 0;
};

Captured run_captured(std::uint64_t bytes, const std::filesystem::path& path, CoreLogWriter::Options options) {
  auto log = std::make_shared<Log>();
  const LogCallback record = [log](std::string_view message) {
    std::lock_guard<std::mutex> guard(log->lock);
    log->entries.emplace_back(message);
  };
  const auto writer = CoreLogWriter::start(path, record, std::move(options));
  if (!writer) return {};
  const CoreRun captured = run_core(bytes, prepare_capture(writer, record));

  // Once the readers have passed on the last output, a sync chunk that
  // reaches the file shows that everything queued before it is written. A
  // sync that finds the queue full is counted as dropped like any chunk.
  const std::string sync = "\n[bench] sync\n";
  std::uint64_t dropped_syncs = 0;
  for (bool written = false; !written;) {
    Sleep(300);
    const std::uint64_t before = writer->sink().dropped().load();
    writer->sink().offer(sync);
    if (writer->sink().dropped().load() != before) {
      ++dropped_syncs;
      continue;
    }
    for (int tries = 0; tries < 600 && !written; ++tries, Sleep(100)) {
      written = ends_with(testing::read_file(path), sync);
    }
  }

  std::uint64_t rotations = 0, reported = 0, markers = 0;
  {
    std::lock_guard<std::mutex> guard(log->lock);
    for (const std::string& entry : log->entries) {
      if (entry.rfind("core-log: rotated total=", 0) == 0) rotations = number_after(entry, "total=");
      if (entry.rfind("core-log: dropped_bytes=", 0) == 0) {
        const std::uint64_t n = number_after(entry, "dropped_bytes=");
        reported += n;
        markers +=
            ("\n[helper-log] dropped_bytes=" + std::to_string(n) + " (storage unavailable or queue full)\n").size();
      }
    }
  }
  // From a fresh file, every rotation happened at exactly the limit.
  const std::uint64_t appended = rotations * LOG_FILE_LIMIT + std::filesystem::file_size(path);
  const std::uint64_t banner =
      ("\n===== tarn-start (service, SYSTEM) pid=" + std::to_string(captured.pid) + " =====\n").size();
  return {captured.seconds, appended - banner - markers - sync.size(), reported - dropped_syncs * sync.size()};
}

int run(std::uint64_t bytes) {
  testing::TempDir dir;
  const CoreRun baseline = run_core(bytes, std::nullopt);
  const double drained = run_core_drained(bytes);
  // The writer as the helper runs it (gathered chunks appended with one
  // write), and the same gathering with each chunk appended on its own.
  const Captured batched = run_captured(bytes, dir / L"batched" / L"nb-core-service.log", {});
  CoreLogWriter::Options one_by_one;
  one_by_one.max_batch = 1;
  const Captured single = run_captured(bytes, dir / L"single" / L"nb-core-service.log", one_by_one);

  std::printf("core output            %12llu bytes\n", static_cast<unsigned long long>(bytes));
  std::printf("to the null device     %12.3f s\n", baseline.seconds);
  std::printf("to a bare pipe reader   %12.3f s\n", drained);
  std::printf("with capture attached  %12.3f s\n", batched.seconds);
  std::printf("chunk by chunk         %12.3f s\n", single.seconds);
  std::printf("core output capture: ratio %.2f (to the bare pipe reader; %.2f to the null device)\n",
              batched.seconds / drained, batched.seconds / baseline.seconds);
  std::printf("chunk by chunk: ratio %.2f (to the bare pipe reader)\n", single.seconds / drained);
  bool whole = true;
  for (const auto& [label, c] : {std::pair{"captured", &batched}, std::pair{"chunk by chunk", &single}}) {
    std::printf("%-15s log %llu + dropped %llu = output: %s\n", label, static_cast<unsigned long long>(c->in_log),
                static_cast<unsigned long long>(c->dropped), c->in_log + c->dropped == bytes ? "yes" : "NO");
    whole = whole && c->in_log + c->dropped == bytes;
  }
  return whole ? 0 : 1;
}

}  // namespace
}  // namespace zel

int main(int argc, char** argv) { return zel::run(argc > 1 ? std::stoull(argv[1]) : 200'000'000ull); }
