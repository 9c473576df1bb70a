/*
 * Ends a core process and reports success only after its exit has been seen. query_exit separates
 * three outcomes: an error, still running, or an exit code. stop_and_confirm looks first,
 * terminates if needed, then leaves the waiting to confirm_exit. stop_core_command runs this under
 * the table's lock and takes the record out only after success.
 */
#include "core/core_stop_win.h"

#include <optional>

#include <string>

#include "common/win/os_error_win.h"
#include "logging/log_line_win.h"

namespace zel {

namespace {

using Clock = std::chrono::steady_clock;

Status confirm_exit(const SupervisionCalls& calls, HANDLE process) {
  const Clock::time_point deadline = Clock::now() + STOP_CONFIRM_TIMEOUT;
  for (;;) {
    auto exit = query_exit(calls, process);
    if (!exit) return std::move(exit).error();
    // This tests whether there is an exit code, not its value: a process that exited with 0 counts
    // as exited.
    if (*exit) return {};
    // The clock is read after the query, so the process is looked at once more after the last
    // wait, even if the deadline passed during it.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Error("process still running after terminate");
    // Waiting on the handle instead of sleeping sees a prompt exit at once.
    const auto wait = std::min<Clock::duration>(STOP_POLL_INTERVAL, deadline - now);
    // Rounding up keeps a remainder of 0.4 ms from becoming a wait of 0, which would spin until
    // the deadline. The wait's result is not used, as the next query decides.
    WaitForSingleObject(process, static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }
}

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

Result<std::optional<DWORD>> query_exit(const SupervisionCalls& calls, HANDLE process) {
  // The wait decides, not the exit code: GetExitCodeProcess gives 259 (STILL_ACTIVE) for a running
  // process, and a process may also exit with that value.
  switch (calls.wait_for_process(process, 0)) {
    case WAIT_OBJECT_0: {
      DWORD code = 0;
      if (!GetExitCodeProcess(process, &code)) return win::last_error("GetExitCodeProcess");
      return std::optional<DWORD>(code);
    }
    case WAIT_TIMEOUT: return std::optional<DWORD>();
    default: return win::last_error("WaitForSingleObject");
  }
}

Status stop_and_confirm(const SupervisionCalls& calls, HANDLE process) {
  auto before = query_exit(calls, process);
  if (!before) return std::move(before).error();
  if (*before) return {};
  if (!calls.terminate_process(process, 1)) {
    // Saved at once, because the calls below can overwrite the thread's last error.
    const DWORD failure = GetLastError();
    bool on_its_way_out = false;
    if (failure == ERROR_ACCESS_DENIED) {
      // Denied to a process that is exiting already: confirm as usual.
      const DWORD state = WaitForSingleObject(process, 0);
      DWORD code = 0;
      on_its_way_out = state == WAIT_TIMEOUT || (state == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code));
    }
    if (!on_its_way_out) {
      // The process may have exited between the first look and the failed termination. That counts
      // as success; otherwise the saved termination error is reported.
      auto last_look = query_exit(calls, process);
      if (!last_look) return std::move(last_look).error();
      if (*last_look) return {};
      return win::os_error(failure, "TerminateProcess");
    }
  }
  return confirm_exit(calls, process);
}

Response stop_core_command(CoreTable& table, const Request& request, const ClientIdentity& client) {
  if (!request.pid) return error_response("missing pid");
  const DWORD pid = *request.pid;
  // The lock is held through the whole stop, which keeps `record` valid and other commands away
  // from the table for up to the confirm timeout.
  auto cores = table.lock();
  ManagedCore* record = cores.find(pid);
  if (record == nullptr) {
    return error_response("pid " + std::to_string(pid) + " not started by this service (refused)");
  }
  log_line(requested_by("tarn-stop", client));
  const Clock::time_point started = Clock::now();
  // On failure the record stays with its job and guard, so the same pid can be asked for again.
  if (auto stopped = stop_and_confirm(cores.calls(), record->child.process.get()); !stopped) {
    log_line("tarn-stop: unconfirmed pid=" + std::to_string(pid) + " elapsedMs=" + std::to_string(elapsed_ms(started)) +
             " error=" + stopped.error().message());
    return error_response("exit not confirmed for pid " + std::to_string(pid) + ": " + stopped.error().message());
  }
  // Disposed of (job, then guard) once the table is let go.
  std::optional<ManagedCore> taken = cores.take(pid);
  // `record` pointed into the entry just taken out and must not be used from here on.
  cores.unlock();
  taken.reset();
  log_line("tarn-stop: exit-confirmed pid=" + std::to_string(pid) +
           " elapsedMs=" + std::to_string(elapsed_ms(started)));
  Response response = ok_response();
  response.pid = pid;
  response.exit_confirmed = true;
  return response;
}

}  // namespace zel
