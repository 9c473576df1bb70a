#include "rolling_log/core_capture_win.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "common/win/thread_win.h"
#include "rolling_log/rolling_file_win.h"

namespace zel {

namespace {

std::string dropped_marker(std::uint64_t taken) {
  return "\n[helper-log] dropped_bytes=" + std::to_string(taken) + " (storage unavailable or queue full)\n";
}

void writer_loop(const std::shared_ptr<ChunkQueue>& queue, CoreLogAppender& appender,
                 const CoreLogWriter::Options& options) {
  std::vector<std::string> batch;
  while (queue->pop_all(batch, options.max_batch, options.gather)) appender.write(batch);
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
        log(std::string("core-log: ") + stream + " read failed: " + win::os_error(code, "ReadFile").message());
      return;
    }
    if (n == 0) {
      if (auto rest = chunker.flush()) sink.offer(std::move(*rest));
      return;
    }
    if (auto chunk = chunker.commit(n)) sink.offer(std::move(*chunk));
  }
}

Result<OneShot<win::UniqueHandle>::Sender> start_reader(const char* stream, const CoreLogWriter& writer,
                                                        ThreadStarter start_thread) {
  auto [sender, receiver] = OneShot<win::UniqueHandle>::make();
  const std::wstring name = L"core-log-" + win::to_wide(stream);
  auto started = start_thread(
      name.c_str(), [stream, receiver = std::move(receiver), sink = writer.sink(), log = writer.log()]() mutable {
        reader_loop(stream, std::move(receiver), sink, log);
      });
  if (!started) return std::move(started).error();
  return std::move(sender);
}

}  // namespace

CoreLogAppender::CoreLogAppender(std::filesystem::path path, std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                 LogCallback log, CoreLogWriter::Options options)
    : file_(std::move(path), options.file_limit, options.make_folder),
      dropped_(std::move(dropped)),
      log_(std::move(log)),
      options_(std::move(options)),
      limit_text_(std::to_string(options_.file_limit)) {}

void CoreLogAppender::write(std::span<const std::string> chunks) {
  if (chunks.empty()) return;
  std::size_t next = 0;
  while (next < chunks.size()) {
    if (retry_at_ && options_.now() < *retry_at_) {
      dropped_->fetch_add(chunks[next++].size());  // draining
      continue;
    }
    next = write_run(chunks, next);
  }
}

// Writes chunks[first..] with one append, then reports exactly what writing
// them one by one would have: after the first chunk its trim, recovery and
// loss, and after each chunk the rotation it caused. Returns where to go on:
// the end, or the chunk after the one a failure cut.
std::size_t CoreLogAppender::write_run(std::span<const std::string> chunks, std::size_t first) {
  const std::uint64_t taken = dropped_->exchange(0);
  std::string& bytes = run_bytes_;
  bytes.clear();
  if (taken > 0) bytes += dropped_marker(taken);
  std::vector<std::uint64_t>& ends = run_ends_;  // where each chunk ends in `bytes`; the marker goes with the first
  ends.clear();
  for (std::size_t i = first; i < chunks.size(); ++i) {
    bytes += chunks[i];
    ends.push_back(bytes.size());
  }
  // Opening first tells where the current file stands (after any trim).
  Status written = file_.append({});
  const std::uint64_t at = file_.current_bytes();
  const std::uint64_t rotations = file_.rotations();
  std::uint64_t reached = 0;
  if (written) {
    written = file_.append(bytes);
    reached = written ? bytes.size() : file_.last_append_written();
  }

  // What the file itself did: where in `bytes` it rotated.
  const std::vector<std::uint64_t>& rotated_at = file_.last_append_rotations();
  std::size_t seen = 0;  // rotations before the end of the chunk at hand
  std::size_t done = 0;  // chunks that reached the file whole
  for (; done < ends.size() && ends[done] <= reached; ++done) {
    while (seen < rotated_at.size() && rotated_at[seen] < ends[done]) ++seen;
    const std::uint64_t current = seen == 0 ? at + ends[done] : ends[done] - rotated_at[seen - 1];
    report_chunk(done == 0, taken, rotations + seen, current);
  }
  if (written) return chunks.size();

  // The chunk the failure cut counts whole, with the loss its marker carried
  // if it was the first.
  const std::uint64_t lost = chunks[first + done].size() + (done == 0 ? taken : 0);
  dropped_->fetch_add(lost);
  retry_at_ = options_.now() + options_.retry_pause;
  if (auto since = reports_.failed(lost, options_.now()); since && options_.report_failure) {
    options_.report_failure(win::to_utf8(file_.path().native()) + ": " + written.error().message() + " (" +
                            std::to_string(*since) + " bytes lost since the last report)");
  }
  log_("core-log: write/rotate failed: " + written.error().message() + "; draining output, retry in 30s");
  return first + done + 1;
}

void CoreLogAppender::report_chunk(bool first, std::uint64_t taken, std::uint64_t rotations, std::uint64_t at) {
  if (first && file_.trimmed_bytes() != reported_trimmed_) {
    log_("core-log: legacy oversized logs trimmed_bytes=" + std::to_string(file_.trimmed_bytes() - reported_trimmed_) +
         " file_limit=" + limit_text_);
    reported_trimmed_ = file_.trimmed_bytes();
  }
  if (rotations != reported_rotations_) {
    log_("core-log: rotated total=" + std::to_string(rotations) + " current_bytes=" + std::to_string(at) +
         " file_limit=" + limit_text_ + " histories=2");
    reported_rotations_ = rotations;
  }
  if (!first) return;
  if (retry_at_) log_("core-log: storage recovered");
  retry_at_.reset();
  if (taken > 0) log_("core-log: dropped_bytes=" + std::to_string(taken));
}

Result<CoreLogWriter> CoreLogWriter::start(std::filesystem::path path, LogCallback log, Options options) {
  auto queue = std::make_shared<ChunkQueue>(CORE_LOG_QUEUE_CHUNKS);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto started = win::start_thread(
      [queue, dropped, path = std::move(path), log, options] {
        CoreLogAppender appender(path, dropped, log, options);
        writer_loop(queue, appender, options);
      },
      L"core-log-writer");
  if (!started) return std::move(started).error();
  return CoreLogWriter(queue, CoreLogSink(queue, dropped), std::move(log), std::move(started).value());
}

CoreLogWriter::~CoreLogWriter() {
  if (!thread_) return;  // moved from
  queue_->close();
  WaitForSingleObject(thread_.get(), INFINITE);
}

std::optional<CoreLogCapture> prepare_capture(const Result<CoreLogWriter>& setup, const LogCallback& log,
                                              ThreadStarter start_thread) {
  if (!setup) {
    log("core-log: writer setup failed: " + setup.error().message() + "; using null output");
    return std::nullopt;
  }
  const CoreLogWriter& writer = setup.value();
  auto out = start_reader("stdout", writer, start_thread);
  if (!out) {
    log("core-log: reader setup failed: " + out.error().message() + "; using null output");
    return std::nullopt;
  }
  auto err = start_reader("stderr", writer, start_thread);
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
  log("core-log: capture attached pid=" + std::to_string(pid) + " file_limit=" + std::to_string(LOG_FILE_LIMIT) +
      " histories=2 queue_limit=524288");
}

}  // namespace zel
