// What the helper keeps about the cores it launches, with the threads that
// serve them, under one owner:
// - the core table (core_table_win.h) and the calls it acts through;
// - the reaper thread "tun-core-reaper" (reaper_win.h): started by the
//   first tarn-start, ended by end_threads() or the destructor; touches the
//   table only, under its lock;
// - the core-log writer "core-log-writer" (core_capture_win.h): started by
//   the first capture, ended likewise once it has written what it holds;
//   touches the core log and its folder only. The two readers of each core's output
//   ("core-log-stdout", "core-log-stderr") end by themselves when the core
//   and its job have gone; they hold nothing of this object;
// - each account's start rate, and whether the app-id mismatch has gone to
//   the Application log yet.
// Thread-safe. The commands that use it must have ended before it is
// destroyed.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/win/thread_win.h"
#include "core/core_table_win.h"
#include "core/start_rate.h"
#include "core/supervision_calls_win.h"
#include "rolling_log/core_capture_win.h"
#include "rolling_log/log_folder_win.h"

namespace zel {

class CoreSupervisor {
 public:
  // `core_log` is where the cores' output goes.
  explicit CoreSupervisor(std::filesystem::path core_log, SupervisionCalls calls = {});
  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;
  // stop_all(), then end_threads().
  ~CoreSupervisor();

  CoreTable& table() { return table_; }
  // Only tests change them, while no command runs.
  SupervisionCalls& calls() { return calls_; }
  StartRate& start_rate() { return start_rate_; }

  // Starts the reaper on the first call; every call returns the remembered
  // outcome, an error being "start core reaper: {err}" (never retried).
  // After end_threads(): "start core reaper: the helper is stopping".
  Status ensure_reaper();

  // The capture for one launch (calls().prepare_capture when set), or
  // nothing (logged; the core then runs with null output). The writer is
  // started at the first call; after end_threads() there is none.
  std::optional<CoreLogCapture> prepare_capture();

  // True the first time only.
  bool first_app_id_mismatch() { return !app_id_mismatch_reported_.exchange(true); }

  // Stops and confirms every core in the table (an exited one at once),
  // logging "service-stop: core exited pid={pid}", or "service-stop:
  // pid={pid} error={err}; closing kill-on-close job" when that fails; then
  // empties the table, each record's job ending whatever termination left
  // running and its guard released after.
  void stop_all();

  // Ends the reaper, then the writer (after what it holds is written). No
  // thread of this object runs afterwards, nor starts again.
  void end_threads();

 private:
  SupervisionCalls calls_;
  const std::filesystem::path core_log_;
  CoreTable table_{calls_};
  StartRate start_rate_;
  std::atomic<bool> app_id_mismatch_reported_{false};
  PreparedFolders core_log_folders_;  // the writer's; outlives it

  std::mutex threads_lock_;
  bool ended_ = false;                           // under threads_lock_, as are the two below
  std::optional<Status> reaper_started_;         // the outcome of the one start
  std::optional<Result<CoreLogWriter>> writer_;  // the writer, or why there is none
  win::OwnedThread reaper_;
};

}  // namespace zel
