#include "core/reaper_win.h"

#include <string>

#include "brand/log_line_win.h"
#include "common/win/thread_win.h"
#include "core/core_stop_win.h"

namespace zel {

namespace {

[[noreturn]] void reaper_loop() {
  for (unsigned pass = 0;;) {
    Sleep(static_cast<DWORD>(REAPER_TICK.count()));
    auto cores = core_table().lock();
    reap_exited(*cores);
    if (++pass == GUARD_CHECK_TICKS) {
      check_guards(*cores);
      reap_exited(*cores);  // releases what the check just stopped
      pass = 0;
    }
  }
}

}  // namespace

Status ensure_reaper() {
  // Never destroyed: read by every later tarn-start.
  static const Status& started = *new Status([]() -> Status {
    if (auto thread = win::start_named_thread(L"tun-core-reaper", &reaper_loop); !thread) {
      return std::move(thread).error().prefixed("start core reaper: ");
    }
    return {};
  }());
  return started;
}

void check_guards(CoreMap& cores) {
  for (auto& [pid, core] : cores) {
    if (!core.guard) continue;
    auto verified = verify_guard(*core.guard);
    if (verified) continue;
    log_line("ipv6-guard: lost pid=" + std::to_string(pid) + " error=" + verified.error().message() +
             "; stopping unprotected core");
    if (auto stopped = stop_and_confirm(core.child.process.get()); !stopped) {
      log_line("ipv6-guard: stop failed pid=" + std::to_string(pid) + " error=" + stopped.error().message() +
               "; closing core job");
      // The kill-on-close job is the last resort.
      core.job.reset();
    }
  }
}

Response guard_status(const Request& request) {
  auto cores = core_table().lock();
  reap_exited(*cores);
  const DWORD pid = request.pid.value_or(0);  // 0 is never a core
  auto record = cores->find(pid);
  if (record == cores->end()) return error_response("guarded core not running");
  if (!record->second.guard) return error_response("core has no IPv6 guard");
  if (auto verified = verify_guard(*record->second.guard); !verified) {
    log_line("ipv6-guard: verify failed pid=" + std::to_string(pid) + " error=" + verified.error().message());
    return error_response(verified.error().message());
  }
  Response response;
  response.ok = true;
  response.pid = pid;
  response.ipv6_guard = true;
  return response;
}

}  // namespace zel
