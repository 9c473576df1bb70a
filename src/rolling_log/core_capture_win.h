// Capture of the core's standard output and error into the rolling core log
// {ProgramData}\{logTag}\nb-core-service.log.
//
// Two reader threads per core ("core-log-stdout", "core-log-stderr") cut the
// output into chunks and offer them to one bounded queue; one writer thread
// ("core-log-writer"), owned by a CoreLogWriter, appends them. The core is never held
// back: a full queue, or storage that fails, turns output into a counted
// loss, reported in the core log (a marker) and in the helper log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "common/win/thread_win.h"
#include "rolling_log/core_log_queue.h"
#include "rolling_log/failure_reports.h"
#include "rolling_log/helper_log_win.h"
#include "rolling_log/rolling_file_win.h"

namespace zel {

// Chunks the queue holds (at most 64 x 8,192 bytes of output).
inline constexpr std::size_t CORE_LOG_QUEUE_CHUNKS = 64;
// The writer waits for this many chunks, or this long after the first one,
// before it writes: a steady stream then wakes it once per 16 chunks (under
// Wine each wake-up is a round trip to the server, as costly as a read), and
// a lone line still reaches the file within a few milliseconds.
inline constexpr std::size_t CORE_LOG_GATHER_CHUNKS = 16;
inline constexpr std::chrono::milliseconds CORE_LOG_GATHER_LINGER{10};
// How long output is drained after a failed write before trying again.
inline constexpr std::chrono::seconds CORE_LOG_RETRY_PAUSE{30};

// Buffer of each of the core's output pipes: a burst this large never makes
// the core wait for its reader.
inline constexpr DWORD CORE_OUTPUT_PIPE_SIZE = 1 << 20;

using LogCallback = std::function<void(std::string_view)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The writer thread and the first sending side of its queue. Destroying it
// closes the queue and waits until the thread has written what the queue
// held; readers still running then count their output as lost. Move-only.
class CoreLogWriter {
 public:
  struct Options {
    std::chrono::steady_clock::duration retry_pause = CORE_LOG_RETRY_PAUSE;
    // Chunks the writer takes from the queue at once and appends with one
    // write; 1 writes them one by one. The files and the reports are the
    // same either way.
    std::size_t max_batch = CORE_LOG_QUEUE_CHUNKS;
    ChunkGather gather{CORE_LOG_GATHER_CHUNKS, CORE_LOG_GATHER_LINGER};
    std::uint64_t file_limit = LOG_FILE_LIMIT;
    // Only the retry pause reads the clock; tests move it by hand.
    SteadyClock now = [] { return std::chrono::steady_clock::now(); };
    // Run before every opening of the core log.
    FolderMaker make_folder = &create_folders;
    // Told "{path}: {err} ({n} bytes lost since the last report)" at the
    // first failure and then at most once an hour (LOG_FAILURE_REPORT_INTERVAL,
    // by `now`), beside the helper log's entry: the helper log may be
    // failing for the same reason.
    LogCallback report_failure;
  };

  // Starts "core-log-writer" for `path`. Fails with the thread start's error.
  static Result<CoreLogWriter> start(std::filesystem::path path, LogCallback log, Options options);
  static Result<CoreLogWriter> start(std::filesystem::path path, LogCallback log);

  CoreLogWriter(CoreLogWriter&&) noexcept = default;
  CoreLogWriter& operator=(CoreLogWriter&&) = delete;
  ~CoreLogWriter();

  const CoreLogSink& sink() const { return sink_; }
  const LogCallback& log() const { return log_; }

 private:
  CoreLogWriter(std::shared_ptr<ChunkQueue> queue, CoreLogSink sink, LogCallback log, win::UniqueHandle thread)
      : queue_(std::move(queue)), sink_(std::move(sink)), log_(std::move(log)), thread_(std::move(thread)) {}
  std::shared_ptr<ChunkQueue> queue_;
  CoreLogSink sink_;
  LogCallback log_;
  win::UniqueHandle thread_;
};

// What the writer thread does with the chunks it takes: append them to the
// rolling core log, drain while storage fails, and report rotations, trims,
// recovery and loss through the log callback.
class CoreLogAppender {
 public:
  CoreLogAppender(std::filesystem::path path, std::shared_ptr<std::atomic<std::uint64_t>> dropped, LogCallback log,
                  CoreLogWriter::Options options);

  // Appends `chunks`, in order, as one write where it can; files, loss
  // counts and reports are exactly those of appending them one by one.
  void write(std::span<const std::string> chunks);

 private:
  std::size_t write_run(std::span<const std::string> chunks, std::size_t first);
  void report_chunk(bool first, std::uint64_t taken, std::uint64_t rotations, std::uint64_t at);

  RollingFile file_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  LogCallback log_;
  CoreLogWriter::Options options_;
  std::string limit_text_;
  // The bytes of one write, kept between writes so that their buffer is
  // allocated once.
  std::string run_bytes_;
  std::vector<std::uint64_t> run_ends_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  FailureReports reports_{LOG_FAILURE_REPORT_INTERVAL};
  std::uint64_t reported_trimmed_ = 0;
  std::uint64_t reported_rotations_ = 0;
};

inline Result<CoreLogWriter> CoreLogWriter::start(std::filesystem::path path, LogCallback log) {
  return start(std::move(path), std::move(log), Options());
}

// The capture of one launch: the hand-offs of the two output pipes to their
// reader threads, and a sink for the banner. Discarding it unused (a failed
// spawn) ends both readers without output.
struct CoreLogCapture {
  OneShot<win::UniqueHandle>::Sender stdout_handoff;
  OneShot<win::UniqueHandle>::Sender stderr_handoff;
  CoreLogSink sink;
  LogCallback log;
};

// How a reader thread is started (tests fail one of them).
using ThreadStarter = Status (*)(const wchar_t* name, std::function<void()> body);

// Starts the two readers for one launch on `writer`. Nothing when the writer
// could not be set up or a reader cannot be started (logged through `log`;
// the core then runs with null output).
std::optional<CoreLogCapture> prepare_capture(const Result<CoreLogWriter>& writer, const LogCallback& log,
                                              ThreadStarter start_thread = &win::start_named_thread);

// Right after a successful spawn: queues the banner with the core's pid, then
// hands the read ends of the core's pipes to the readers.
void attach_capture(CoreLogCapture capture, DWORD pid, win::UniqueHandle stdout_pipe, win::UniqueHandle stderr_pipe);

}  // namespace zel
