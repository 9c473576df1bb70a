#include "rolling_log/core_capture_win.h"

#include <windows.h>

#include <memory>

#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "common/win/thread_win.h"
#include "rolling_log/rolling_file_win.h"

namespace zel {

namespace {

constexpr const char* kFileLimit = "5242880";
static_assert(LOG_FILE_LIMIT == 5'242'880);

std::string dropped_marker(std::uint64_t taken) {
  return "\n[helper-log] dropped_bytes=" + std::to_string(taken) + " (storage unavailable or queue full)\n";
}

void writer_loop(const std::shared_ptr<ChunkQueue>& queue, const std::filesystem::path& path,
                 std::atomic<std::uint64_t>& dropped, const LogCallback& log, const CoreLogWriter::Options& options) {
  RollingFile file(path, LOG_FILE_LIMIT, options.make_folder);
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::uint64_t reported_trimmed = 0;
  std::uint64_t reported_rotations = 0;
  while (std::optional<std::string> chunk = queue->pop()) {
    if (retry_at && options.now() < *retry_at) {
      dropped.fetch_add(chunk->size());  // draining
      continue;
    }
    const std::uint64_t taken = dropped.exchange(0);
    Status written;
    if (taken > 0) written = file.append(dropped_marker(taken));
    if (written) written = file.append(*chunk);
    if (!written) {
      // A chunk cut by a failing rotation still counts whole.
      dropped.fetch_add(chunk->size() + taken);
      retry_at = options.now() + options.retry_pause;
      log("core-log: write/rotate failed: " + written.error().message() + "; draining output, retry in 30s");
      continue;
    }
    if (file.trimmed_bytes() != reported_trimmed) {
      log("core-log: legacy oversized logs trimmed_bytes=" + std::to_string(file.trimmed_bytes() - reported_trimmed) +
          " file_limit=" + kFileLimit);
      reported_trimmed = file.trimmed_bytes();
    }
    if (file.rotations() != reported_rotations) {
      log("core-log: rotated total=" + std::to_string(file.rotations()) +
          " current_bytes=" + std::to_string(file.current_bytes()) + " file_limit=" + kFileLimit + " histories=2");
      reported_rotations = file.rotations();
    }
    if (retry_at) log("core-log: storage recovered");
    retry_at.reset();
    if (taken > 0) log("core-log: dropped_bytes=" + std::to_string(taken));
  }
}

void reader_loop(const char* stream, OneShot<win::UniqueHandle>::Receiver handoff, const CoreLogSink& sink,
                 const LogCallback& log) {
  std::optional<win::UniqueHandle> pipe = handoff.wait();
  if (!pipe) return;  // the spawn failed or the other reader could not start
  LineChunker chunker;
  for (;;) {
    const std::span<char> space = chunker.free_space();
    DWORD n = 0;
    if (!ReadFile(pipe->get(), space.data(), static_cast<DWORD>(space.size()), &n, nullptr)) {
      const DWORD code = GetLastError();
      if (auto rest = chunker.flush()) sink.offer(std::move(*rest));
      // ERROR_BROKEN_PIPE: the core and every other writer have gone.
      if (code != ERROR_BROKEN_PIPE)
        log(std::string("core-log: ") + stream + " read failed: " + win::os_error(code).message());
      return;
    }
    if (n == 0) {
      if (auto rest = chunker.flush()) sink.offer(std::move(*rest));
      return;
    }
    if (auto chunk = chunker.commit(n)) sink.offer(std::move(*chunk));
  }
}

Result<OneShot<win::UniqueHandle>::Sender> start_reader(const char* stream, const CoreLogWriter& writer) {
  auto [sender, receiver] = OneShot<win::UniqueHandle>::make();
  const std::wstring name = L"core-log-" + win::to_wide(stream);
  auto started = win::start_named_thread(
      name.c_str(), [stream, receiver = std::move(receiver), sink = writer.sink(), log = writer.log()]() mutable {
        reader_loop(stream, std::move(receiver), sink, log);
      });
  if (!started) return std::move(started).error();
  return std::move(sender);
}

}  // namespace

Result<CoreLogWriter> CoreLogWriter::start(std::filesystem::path path, LogCallback log, Options options) {
  auto queue = std::make_shared<ChunkQueue>(CORE_LOG_QUEUE_CHUNKS);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto started = win::start_named_thread(L"core-log-writer", [queue, dropped, path = std::move(path), log, options] {
    writer_loop(queue, path, *dropped, log, options);
  });
  if (!started) return std::move(started).error();
  return CoreLogWriter(CoreLogSink(queue, dropped), std::move(log));
}

std::optional<CoreLogCapture> prepare_capture(const Result<CoreLogWriter>& setup, const LogCallback& log) {
  if (!setup) {
    log("core-log: writer setup failed: " + setup.error().message() + "; using null output");
    return std::nullopt;
  }
  const CoreLogWriter& writer = setup.value();
  auto out = start_reader("stdout", writer);
  if (!out) {
    log("core-log: reader setup failed: " + out.error().message() + "; using null output");
    return std::nullopt;
  }
  auto err = start_reader("stderr", writer);
  if (!err) {
    // Dropping the stdout hand-off ends that reader by itself.
    log("core-log: reader setup failed: " + err.error().message() + "; using null output");
    return std::nullopt;
  }
  return CoreLogCapture{std::move(out).value(), std::move(err).value(), writer.sink(), writer.log()};
}

void attach_capture(CoreLogCapture capture, DWORD pid, win::UniqueHandle stdout_pipe, win::UniqueHandle stderr_pipe) {
  // Queued before any of the core's output can be read.
  capture.sink.offer("\n===== tarn-start (service, SYSTEM) pid=" + std::to_string(pid) + " =====\n");
  capture.stdout_handoff.send(std::move(stdout_pipe));
  capture.stderr_handoff.send(std::move(stderr_pipe));
  const LogCallback log = std::move(capture.log);
  { CoreLogCapture consumed = std::move(capture); }
  log("core-log: capture attached pid=" + std::to_string(pid) + " file_limit=" + kFileLimit +
      " histories=2 queue_limit=524288");
}

}  // namespace zel
