#include "rolling_log/helper_log_win.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "common/win/console_win.h"
#include "common/win/log_location_win.h"
#include "common/win/text_win.h"
#include "common/win/thread_win.h"
#include "rolling_log/failure_reports.h"
#include "rolling_log/log_clock_win.h"
#include "rolling_log/log_entry.h"
#include "rolling_log/log_folder_win.h"
#include "rolling_log/rolling_file_win.h"

namespace zel {

namespace {

using Clock = std::chrono::steady_clock;

void report_to_stderr(std::string_view detail) { write_stderr("zel-tun-helper: " + std::string(detail) + "\n"); }

std::atomic<LogFailureReporter>& failure_reporter() {
  static std::atomic<LogFailureReporter> reporter{&report_to_stderr};
  return reporter;
}

Clock::time_point steady_now() { return Clock::now(); }

std::atomic<LogFailureClock>& failure_clock() {
  static std::atomic<LogFailureClock> clock{&steady_now};
  return clock;
}

struct HelperLog {
  std::mutex lock;  // never poisoned: a failed entry leaves it usable
  PreparedFolders prepared;
  std::filesystem::path folder;
  std::optional<RollingFile> file;
  // Entries lost since the last one written, and the first failure's text.
  std::uint64_t lost = 0;
  std::string lost_error;
  // The Application log hears at most once an hour, also of a failure that
  // comes and goes.
  FailureReports reports{LOG_FAILURE_REPORT_INTERVAL};
  bool upkeep_started = false;
};

// Never destroyed: threads that outlive main() still log.
HelperLog& helper_log() {
  static HelperLog& log = *new HelperLog;
  return log;
}

void start_upkeep(HelperLog& log);

// Writes `message` (nothing but the pending notes when empty) under the
// lock. Counts and reports a failure.
void write_locked(HelperLog& log, const std::filesystem::path& folder, std::string_view message, bool counts) {
  if (!log.file || log.folder != folder) {
    log.file.reset();  // lets go of the files in the old folder
    log.folder = folder;
    // Later openings: the folder was prepared just before (known), or is
    // prepared anew if it changed meanwhile.
    log.file.emplace(folder / win::HELPER_LOG_NAME, LOG_FILE_LIMIT, log.prepared.folder_maker());
  }
  Status written;
  // No file is touched in a folder that is not safe to write in.
  auto prepared = log.prepared.prepare(folder);
  if (!prepared) {
    written = std::move(prepared).error();
  } else {
    std::string bytes;
    if (*prepared) bytes += format_log_entry(unix_ms_now(), **prepared);
    if (log.lost > 0) {
      bytes += format_log_entry(
          unix_ms_now(), "log: " + std::to_string(log.lost) + " entries could not be written (" + log.lost_error + ")");
    }
    if (counts) bytes += format_log_entry(unix_ms_now(), message);
    written = log.file->append(bytes);
  }
  if (written) {
    log.lost = 0;
    log.lost_error.clear();
    return;
  }
  if (log.lost == 0) log.lost_error = written.error().message();
  if (counts) ++log.lost;
  if (auto since = log.reports.failed(counts ? 1 : 0, failure_clock().load()())) {
    report_log_failure(win::to_utf8((folder / win::HELPER_LOG_NAME).native()) + ": " + written.error().message() +
                       " (" + std::to_string(*since) + " entries lost since the last report)");
  }
  start_upkeep(log);
}

// While entries fail, the log is tried again and the failure reported again
// every hour, also when nothing is logged meanwhile.
void start_upkeep(HelperLog& log) {
  if (log.upkeep_started) return;
  log.upkeep_started =
      win::start_named_thread(L"helper-log-upkeep", [&log] {
        for (;;) {
          Sleep(static_cast<DWORD>(
              std::chrono::duration_cast<std::chrono::milliseconds>(LOG_FAILURE_REPORT_INTERVAL).count()));
          std::lock_guard<std::mutex> guard(log.lock);
          if (log.lost > 0 && log.file) write_locked(log, log.folder, {}, false);
        }
      }).ok();
}

}  // namespace

void set_log_failure_reporter(LogFailureReporter reporter) {
  failure_reporter().store(reporter != nullptr ? reporter : &report_to_stderr);
  // A failure that lasts is told to the new reporter at once: the service
  // sets its own after the brand is read, which may already have failed to
  // log (to a standard error nobody sees).
  HelperLog& log = helper_log();
  std::lock_guard<std::mutex> guard(log.lock);
  log.reports.rearm();
}

void set_log_failure_clock(LogFailureClock clock) { failure_clock().store(clock != nullptr ? clock : &steady_now); }

void report_log_failure(std::string_view detail) noexcept {
  try {
    failure_reporter().load()(detail);
  } catch (...) {
  }
}

void log_line_in(std::string_view log_tag, std::string_view message) noexcept {
  // Nothing escapes: an entry that cannot even be made (memory) is dropped.
  try {
    const std::filesystem::path folder = win::log_folder(log_tag);
    HelperLog& log = helper_log();
    std::lock_guard<std::mutex> guard(log.lock);
    write_locked(log, folder, message, true);
  } catch (...) {
  }
}

void close_helper_log() noexcept {
  HelperLog& log = helper_log();
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.file) log.file->close();
}

}  // namespace zel
