#include "core/reaper_win.h"

#include <string>

#include "common/win/thread_win.h"
#include "core/core_stop_win.h"
#include "core/exit_status.h"
#include "logging/log_line_win.h"
#include "trust/alarm_texts.h"

namespace zel {

namespace {

[[noreturn]] void reaper_loop() {
  for (unsigned pass = 0;;) {
    Sleep(static_cast<DWORD>(REAPER_TICK.count()));
    ReleasedGuards released;
    {
      auto cores = core_table().lock();
      reap_exited(*cores, released);
      if (++pass == GUARD_CHECK_TICKS) {
        check_guards(*cores);
        reap_exited(*cores, released);  // takes what the check just stopped
        pass = 0;
      }
    }
    released.clear();  // outside the table's lock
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
    if (verified) {
      core.guard_unconfirmed = false;
      continue;
    }
    // A busy engine is no evidence against the filters: stopping the core
    // then would cut the user's tunnel while its guard stands. One more
    // check, about 5 s later, decides.
    if (verify_inconclusive(verified.error()) && !core.guard_unconfirmed) {
      core.guard_unconfirmed = true;
      log_line("ipv6-guard: verify inconclusive pid=" + std::to_string(pid) + " error=" + verified.error().message() +
               "; checking again");
      continue;
    }
    log_line(std::string(alarm::GUARD_LOST) + " pid=" + std::to_string(pid) + " error=" + verified.error().message() +
             "; stopping unprotected core");
    if (auto stopped = stop_and_confirm(core.child.process.get()); !stopped) {
      log_line("ipv6-guard: " + std::string(alarm::STOP_FAILED) + " pid=" + std::to_string(pid) +
               " error=" + stopped.error().message() + "; closing core job");
      // The kill-on-close job is the last resort.
      core.job.reset();
    }
  }
}

void hand_out_guard(ManagedCore& core, ReleasedGuards& released) {
  if (core.guard) released.push_back(std::move(*core.guard));
  core.guard.reset();
}

void reap_exited(CoreMap& cores, ReleasedGuards& released) {
  for (auto& [pid, core] : cores) {
    auto exit = query_exit(core.child.process.get());
    if (!exit) {
      log_line("tarn-reap: pid=" + std::to_string(pid) + " query failed: " + exit.error().message() +
               "; retaining guard");
      continue;
    }
    if (!*exit || (!core.job && !core.guard)) continue;
    log_line("tarn-reap: pid=" + std::to_string(pid) + " status=" + exit_status_text(**exit) +
             "; releasing IPv6 guard");
    core.job.reset();  // ends whatever still runs in it; the guard goes after
    hand_out_guard(core, released);
  }
}

}  // namespace zel
