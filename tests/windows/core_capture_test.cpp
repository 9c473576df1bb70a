// Core output capture under Wine: the stand-in core launched with the
// capture attached, a writer of the test's own with a short retry pause and a
// recorded log.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "common/win/child_process_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "process_util_win.h"
#include "rolling_log/core_capture_win.h"
#include "rolling_log/rolling_file_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

// Records log entries; can hold the writer thread inside one entry.
class Recorder {
 public:
  LogCallback callback(std::shared_ptr<Recorder> self) {
    return [self](std::string_view message) { self->record(message); };
  }
  void hold_on(std::string prefix) { hold_prefix_ = std::move(prefix); }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    return wait_for_count(prefix, 1, timeout);
  }
  bool wait_for_count(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return count_locked(prefix) >= n; });
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock_);
    return count_locked(prefix);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }

 private:
  void record(std::string_view message) {
    std::unique_lock<std::mutex> guard(lock_);
    entries_.emplace_back(message);
    changed_.notify_all();
    if (!hold_prefix_.empty() && message.rfind(hold_prefix_, 0) == 0) {
      changed_.wait(guard, [&] { return released_; });
    }
  }
  std::size_t count_locked(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& entry : entries_) n += entry.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::string hold_prefix_;
  bool released_ = false;
};

std::string banner(DWORD pid) { return "\n===== tarn-start (service, SYSTEM) pid=" + std::to_string(pid) + " =====\n"; }

// A steady clock that moves only when the test says so.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  void advance(std::chrono::steady_clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

class CoreCaptureTest : public ::testing::Test {
 protected:
  void start_writer() {
    CoreLogWriter::Options options;
    options.retry_pause = kPause;
    options.now = [clock = clock_] { return clock->now(); };
    options.report_failure = failures_->callback(failures_);
    auto started = CoreLogWriter::start(log_path(), recorder_->callback(recorder_), options);
    ASSERT_TRUE(started.ok());
    writer_.emplace(std::move(started));
  }
  // Waits until the writer has counted exactly `bytes` as dropped.
  bool dropped_reaches(std::uint64_t bytes) {
    const ULONGLONG end = GetTickCount64() + 10000;
    while (writer_->value().sink().dropped().load() != bytes && GetTickCount64() < end) Sleep(10);
    return writer_->value().sink().dropped().load() == bytes;
  }
  static constexpr std::chrono::seconds kPause{30};
  std::filesystem::path log_path() const { return dir_ / L"nb-core-service.log"; }

  // Launches the stand-in as the core launch does: null input, output on
  // pipes whose read ends go to the capture. Returns the pid after the exit.
  DWORD launch(const std::vector<std::wstring>& steps, const std::filesystem::path& program = {}) {
    auto capture = prepare_capture(*writer_, recorder_->callback(recorder_));
    EXPECT_TRUE(capture.has_value());
    auto input = win::open_null_device(GENERIC_READ);
    auto out = win::make_output_pipe();
    auto err = win::make_output_pipe();
    auto child = win::spawn_process(program.empty() ? testing::bin_folder() / L"fake_core.exe" : program, steps,
                                    win::SpawnOptions::streams(input->get(), out->write.get(), err->write.get()));
    out->write.reset();
    err->write.reset();
    if (!child) return 0;  // the capture is discarded with its hand-offs
    attach_capture(std::move(*capture), child->pid, std::move(out->read), std::move(err->read));
    WaitForSingleObject(child->process.get(), 20000);
    return child->pid;
  }

  // Waits until the core log holds exactly `expected`.
  void expect_log(const std::string& expected) {
    const ULONGLONG end = GetTickCount64() + 10000;
    while (read_file(log_path()) != expected && GetTickCount64() < end) Sleep(20);
    EXPECT_EQ(read_file(log_path()), expected);
  }

  testing::TempDir dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> failures_ = std::make_shared<Recorder>();  // what goes to the Application log
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<Result<CoreLogWriter>> writer_;
};

TEST_F(CoreCaptureTest, WritesTheBannerThenTheOutput) {
  start_writer();
  const DWORD first = launch({L"out:abcde\\nfgh"});
  expect_log(banner(first) + "abcde\nfgh");
  EXPECT_TRUE(recorder_->wait_for("core-log: capture attached pid=" + std::to_string(first) +
                                  " file_limit=5242880 histories=2 queue_limit=524288"));
  // A second launch gets its own banner; a 10,000-byte line arrives whole.
  const DWORD second = launch({L"line:10000"});
  expect_log(banner(first) + "abcde\nfgh" + banner(second) + std::string(10000, 'x') + "\n");
}

// The core log's set is held like the helper log's: every file of it, each
// history too, so that no reader can deny the writer.
TEST_F(CoreCaptureTest, AReaderCannotDenyTheWriterAnyFileOfTheSet) {
  testing::write_file(dir_ / L"nb-core-service.1.log", "history\n");
  testing::write_file(dir_ / L"nb-core-service.2.log", "older\n");
  start_writer();
  const DWORD pid = launch({L"out:x\\n"});
  expect_log(banner(pid) + "x\n");
  for (const auto& name : {log_path(), dir_ / L"nb-core-service.1.log", dir_ / L"nb-core-service.2.log"}) {
    HANDLE denied = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(denied, INVALID_HANDLE_VALUE) << win::to_utf8(name.native());
    if (denied != INVALID_HANDLE_VALUE) CloseHandle(denied);
  }
}

TEST_F(CoreCaptureTest, StderrIsCapturedToo) {
  start_writer();
  const DWORD pid = launch({L"err:problem\\n"});
  expect_log(banner(pid) + "problem\n");
}

TEST_F(CoreCaptureTest, AFailedSpawnLeavesTheCoreLogUntouched) {
  start_writer();
  EXPECT_EQ(launch({}, dir_ / L"absent.exe"), 0u);
  Sleep(300);
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  EXPECT_EQ(recorder_->count("core-log: capture attached"), 0u);
}

TEST_F(CoreCaptureTest, DrainsWhileStorageFailsAndReportsTheLossOnRecovery) {
  start_writer();
  // Held without sharing, the core log cannot be opened.
  HANDLE holder = CreateFileW(log_path().c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const DWORD a = launch({L"out:aaaa\\n"});
  ASSERT_TRUE(recorder_->wait_for("core-log: write/rotate failed: "));
  // Within the pause the rest is drained quietly, however long that takes.
  ASSERT_TRUE(dropped_reaches(banner(a).size() + 5));
  EXPECT_EQ(recorder_->count("core-log: write/rotate failed: "), 1u);
  clock_->advance(kPause);
  const DWORD b = launch({L"out:bb\\n"});  // after the pause: tried again, fails again
  ASSERT_TRUE(dropped_reaches(banner(a).size() + 5 + banner(b).size() + 3));
  EXPECT_EQ(recorder_->count("core-log: write/rotate failed: "), 2u);
  CloseHandle(holder);
  clock_->advance(kPause);
  const DWORD c = launch({L"out:cc\\n"});
  const std::size_t lost = banner(a).size() + 5 + banner(b).size() + 3;
  expect_log("\n[helper-log] dropped_bytes=" + std::to_string(lost) + " (storage unavailable or queue full)\n" +
             banner(c) + "cc\n");
  ASSERT_TRUE(recorder_->wait_for("core-log: dropped_bytes="));
  const auto entries = recorder_->entries();
  const auto failed = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.rfind("core-log: write/rotate failed: ", 0) == 0;
  });
  ASSERT_NE(failed, entries.end());
  EXPECT_NE(failed->find("(os error 32); draining output, retry in 30s"), std::string::npos) << *failed;
  const auto recovered = std::find(entries.begin(), entries.end(), "core-log: storage recovered");
  ASSERT_NE(recovered, entries.end());
  ASSERT_NE(recovered + 1, entries.end());
  EXPECT_EQ(*(recovered + 1), "core-log: dropped_bytes=" + std::to_string(lost));
  // The Application log hears of the first failure only, not of the retry.
  const auto reported = failures_->entries();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind(win::to_utf8(log_path().native()) + ": ", 0), 0u) << reported[0];
  EXPECT_NE(reported[0].find("(os error 32) ("), std::string::npos) << reported[0];
  EXPECT_NE(reported[0].find(" bytes lost since the last report)"), std::string::npos) << reported[0];
}

TEST_F(CoreCaptureTest, ABurstBeyondTheQueueIsCountedExactly) {
  // An oversized old log makes the first write report its trim; the writer is
  // held inside that report while the burst arrives.
  testing::write_file(log_path(), std::string(LOG_FILE_LIMIT, 'o') + "\nold tail\n");
  recorder_->hold_on("core-log: legacy oversized logs");
  start_writer();
  writer_->value().sink().offer("first\n");
  ASSERT_TRUE(recorder_->wait_for("core-log: legacy oversized logs trimmed_bytes="));
  for (int i = 0; i < 100; ++i)
    writer_->value().sink().offer("chunk " + std::to_string(i % 10) + "..\n");  // 10 bytes each
  recorder_->release();
  // "first" is still in the writer's hands: 63 of the 64 places are left,
  // so no more than the queue's limit is ever held.
  ASSERT_TRUE(recorder_->wait_for("core-log: dropped_bytes="));
  EXPECT_EQ(recorder_->count("core-log: dropped_bytes=370"), 1u);
  EXPECT_EQ(recorder_->count("core-log: storage recovered"), 0u);
  // The cut keeps what follows the first line feed of the old log's tail.
  std::string expected = "old tail\nfirst\n\n[helper-log] dropped_bytes=370 (storage unavailable or queue full)\n";
  for (int i = 0; i < 63; ++i) expected += "chunk " + std::to_string(i % 10) + "..\n";
  expect_log(expected);
}

TEST_F(CoreCaptureTest, ReportsRotations) {
  testing::write_file(log_path(), std::string(LOG_FILE_LIMIT - 10, 'o'));
  start_writer();
  const DWORD pid = launch({L"out:after\\n"});
  const std::size_t current = banner(pid).size() - 10;
  ASSERT_TRUE(recorder_->wait_for("core-log: rotated "));
  EXPECT_EQ(recorder_->count("core-log: rotated total=1 current_bytes=" + std::to_string(current) +
                             " file_limit=5242880 histories=2"),
            1u);
  expect_log(banner(pid).substr(10) + "after\n");
}

TEST_F(CoreCaptureTest, NamesItsThreads) {
  start_writer();
  auto capture = prepare_capture(*writer_, recorder_->callback(recorder_));
  ASSERT_TRUE(capture.has_value());
  const auto names = testing::thread_names();
  if (names.empty()) GTEST_SKIP() << "this system keeps no thread names";
  for (const wchar_t* name : {L"core-log-writer", L"core-log-stdout", L"core-log-stderr"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << win::to_utf8(name);
  }
}

// Storage that fails while `*failing` is set: the opening of the current file
// after a rotation fails (no reader can stop a rotation, since the files are
// held with delete sharing only by the writer).
FolderMaker failing_while(std::shared_ptr<std::atomic<bool>> failing) {
  return [failing](const std::filesystem::path&) -> Status {
    if (failing->load()) return win::os_error(ERROR_DISK_FULL, "CreateDirectoryW");
    return {};
  };
}

TEST(CoreLogAppenderTest, ManyChunksInOneWriteGiveTheFilesAndReportsOfOneByOne) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  CoreLogWriter::Options options;
  options.file_limit = 20000;  // a rotation every few batches
  options.now = [clock] { return clock->now(); };
  auto failing = std::make_shared<std::atomic<bool>>(false);
  options.make_folder = failing_while(failing);
  struct Side {
    std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(123);
    std::filesystem::path path;
    std::optional<CoreLogAppender> appender;
  };
  Side one, many;
  for (Side* side : {&one, &many}) {
    side->path = dir / (side == &one ? L"one.log" : L"many.log");
    side->appender.emplace(side->path, side->dropped, side->log->callback(side->log), options);
  }

  std::mt19937 random(20261216);
  const std::size_t kGroups = 60;
  for (std::size_t group = 0; group < kGroups; ++group) {
    std::vector<std::string> chunks(1 + random() % 24);
    for (std::string& chunk : chunks) {
      chunk.assign(1 + random() % 4000, static_cast<char>('a' + group % 26));
      chunk.back() = '\n';
    }
    // Midway, storage fails at the next rotation, and recovers after the pause.
    if (group == kGroups / 2) failing->store(true);
    for (const std::string& chunk : chunks) one.appender->write(std::span<const std::string>(&chunk, 1));
    many.appender->write(chunks);
    if (group == kGroups / 2 + 5) clock->advance(std::chrono::seconds(30));
    if (group >= kGroups / 2 + 4) failing->store(false);
  }

  EXPECT_EQ(one.log->entries(), many.log->entries());
  EXPECT_EQ(one.dropped->load(), many.dropped->load());
  EXPECT_GE(one.log->count("core-log: rotated total="), 5u);
  EXPECT_EQ(one.log->count("core-log: storage recovered"), 1u);
  for (const wchar_t* suffix : {L".log", L".1.log", L".2.log"}) {
    EXPECT_EQ(read_file(dir / (std::wstring(L"one") + suffix)), read_file(dir / (std::wstring(L"many") + suffix)))
        << win::to_utf8(suffix);
  }
}

TEST(CoreCaptureSetupTest, AFailedWriterIsReportedAtEveryLaunch) {
  auto recorder = std::make_shared<Recorder>();
  const Result<CoreLogWriter> failed = Error("The system cannot do it. (os error 8)");
  EXPECT_FALSE(prepare_capture(failed, recorder->callback(recorder)).has_value());
  EXPECT_FALSE(prepare_capture(failed, recorder->callback(recorder)).has_value());
  EXPECT_EQ(recorder->count("core-log: writer setup failed: The system cannot do it. (os error 8); using null output"),
            2u);
}

// The stderr reader cannot start: the launch goes on with null output, and
// the stdout reader, already running, ends by itself when its hand-off is
// dropped (the core then runs, as `WithoutTheCoreLogWriterTheCoreRunsWithNullOutput`
// in core_launch_test.cpp shows).
HANDLE g_stdout_reader_ended = nullptr;

Status start_all_but_stderr(const wchar_t* name, std::function<void()> body) {
  if (std::wstring(name) == L"core-log-stderr") return Error("The system cannot start it. (os error 8)");
  return win::start_named_thread(name, [body = std::move(body)] {
    body();
    SetEvent(g_stdout_reader_ended);
  });
}

TEST_F(CoreCaptureTest, AStderrReaderThatCannotStartLeavesNoReaderBehind) {
  start_writer();
  win::UniqueHandle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_stdout_reader_ended = ended.get();
  EXPECT_FALSE(prepare_capture(*writer_, recorder_->callback(recorder_), &start_all_but_stderr).has_value());
  EXPECT_EQ(recorder_->count("core-log: reader setup failed: The system cannot start it. (os error 8); using null "
                             "output"),
            1u);
  EXPECT_EQ(WaitForSingleObject(ended.get(), 5000), WAIT_OBJECT_0) << "the stdout reader still waits";
  // The next launch captures as before.
  const DWORD pid = launch({L"out:after"});
  ASSERT_NE(pid, 0u);
  expect_log(banner(pid) + "after");
}

// A failing rotation cuts a chunk after part of it reached the file: the
// loss reported is the whole chunk, never the part that is missing.
TEST(CoreLogAppenderTest, AChunkCutByAFailedRotationCountsWhole) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto log = std::make_shared<Recorder>();
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  CoreLogWriter::Options options;
  options.file_limit = 100;
  options.now = [clock] { return clock->now(); };
  const auto path = dir / L"core.log";
  auto failing = std::make_shared<std::atomic<bool>>(false);
  options.make_folder = failing_while(failing);
  CoreLogAppender appender(path, dropped, log->callback(log), options);
  const std::string first(60, 'a');
  appender.write(std::span<const std::string>(&first, 1));
  failing->store(true);
  const std::string cut(80, 'b');
  appender.write(std::span<const std::string>(&cut, 1));
  // The first 40 bytes filled the file, which became the history; the new
  // file could not be opened.
  EXPECT_EQ(read_file(dir / L"core.1.log"), first + std::string(40, 'b'));
  EXPECT_EQ(dropped->load(), cut.size());
  EXPECT_EQ(log->count("core-log: write/rotate failed: "), 1u);
  failing->store(false);
  clock->advance(std::chrono::seconds(30));
  const std::string next = "next\n";
  appender.write(std::span<const std::string>(&next, 1));
  EXPECT_EQ(log->count("core-log: dropped_bytes=80"), 1u);
  EXPECT_NE(read_file(path).find("[helper-log] dropped_bytes=80 (storage unavailable or queue full)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zel
