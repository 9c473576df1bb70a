/*
 * Owns the cores' table and the two helper threads, starting each thread on first need and
 * shutting everything down in order. Two locks are in play: the table's own, and threads_lock_ for
 * the threads' state. Shutdown moves things out under a lock and disposes of them after letting it
 * go.
 */
#include "core/core_supervisor_win.h"

#include <string>
#include <utility>

#include "core/core_stop_win.h"
#include "core/reaper_win.h"
#include "logging/log_line_win.h"
#include "rolling_log/helper_log_win.h"
#include "rolling_log/log_folder_win.h"

namespace zel {

namespace {

void log_to_helper_log(std::string_view message) { log_line(message); }

CoreLogWriter::Options writer_options(PreparedFolders& folders) {
  CoreLogWriter::Options options;
  options.make_folder = folders.folder_maker(&log_to_helper_log);
  options.report_failure = [](std::string_view detail) { report_log_failure(detail); };
  return options;
}

}  // namespace

CoreSupervisor::CoreSupervisor(std::filesystem::path core_log, SupervisionCalls calls)
    : calls_(std::move(calls)), core_log_(std::move(core_log)) {}

CoreSupervisor::~CoreSupervisor() {
  // The cores are stopped while the reaper and the writer are still available; only then do the
  // threads end.
  stop_all();
  end_threads();
}

Status CoreSupervisor::ensure_reaper() {
  std::lock_guard<std::mutex> guard(threads_lock_);
  // Checked before the remembered outcome, so an earlier successful start is not reported once the
  // threads have been ended.
  if (ended_) return Error("start core reaper: the helper is stopping");
  if (!reaper_started_) {
    // The thread uses this object's table through `this`, so it has to end before the object does.
    auto started = win::OwnedThread::start(L"tun-core-reaper", [this](HANDLE stop) { watch_cores(table_, stop); });
    if (started) {
      reaper_ = std::move(started).value();
      reaper_started_ = Status();
    } else {
      reaper_started_ = std::move(started).error().prefixed("start core reaper: ");
    }
  }
  return *reaper_started_;
}

std::optional<CoreLogCapture> CoreSupervisor::prepare_capture() {
  // A replacement from `calls_` bypasses the lock, the ended state and the writer.
  if (calls_.prepare_capture) return calls_.prepare_capture();
  std::lock_guard<std::mutex> guard(threads_lock_);
  if (ended_) return std::nullopt;
  if (!writer_) writer_.emplace(CoreLogWriter::start(core_log_, &log_to_helper_log, writer_options(core_log_folders_)));
  // Still under threads_lock_, so end_threads() cannot move the writer away during the call.
  return zel::prepare_capture(*writer_, &log_to_helper_log);
}

void CoreSupervisor::stop_all() {
  CoreMap taken;
  {
    auto cores = table_.lock();
    for (auto& [pid, core] : cores) {
      // Cores are stopped one after another: two that never exit hold the table for about 2 x 3 =
      // 6 seconds.
      if (auto stopped = stop_and_confirm(calls_, core.child.process.get()); stopped) {
        log_line("service-stop: core exited pid=" + std::to_string(pid));
      } else {
        log_line("service-stop: pid=" + std::to_string(pid) + " error=" + stopped.error().message() +
                 "; closing kill-on-close job");
      }
    }
    // Unconfirmed cores are taken out too, so dropping their records closes their jobs.
    taken = cores.take_all();
  }
  // Outside the table's lock: a guard's release may wait for the engine.
  taken.clear();
}

void CoreSupervisor::end_threads() {
  win::OwnedThread reaper;
  std::optional<Result<CoreLogWriter>> writer;
  {
    std::lock_guard<std::mutex> guard(threads_lock_);
    // Set under the same lock that both starts take, so no thread can start after the moves below.
    ended_ = true;
    reaper = std::move(reaper_);
    if (writer_) writer.emplace(std::move(*writer_));
    writer_.reset();
  }
  // Outside the lock: the reaper may be waiting for the table, whose
  // holder may be asking for a capture.
  reaper.stop();
  writer.reset();
}

}  // namespace zel
