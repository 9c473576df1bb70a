#include "core/reaper_win.h"

#include <string>

#include "common/win/wait_ms_win.h"
#include "core/core_stop_win.h"
#include "logging/log_line_win.h"
#include "trust/alarm_texts.h"

namespace zel {

void watch_cores(CoreTable& table, HANDLE stop) {
  for (unsigned pass = 0; WaitForSingleObject(stop, win::wait_ms(REAPER_TICK)) == WAIT_TIMEOUT;) {
    ReleasedGuards released;
    {
      auto cores = table.lock();
      // A guard still in place passes its check whether or not its core
      // has exited; the reaping after it takes what the check stopped too.
      if (++pass == GUARD_CHECK_TICKS) {
        check_guards(cores);
        pass = 0;
      }
      cores.reap_exited(released);
    }
    released.clear();  // outside the table's lock
  }
}

void check_guards(CoreTable::Locked& cores) {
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
    if (auto stopped = stop_and_confirm(cores.calls(), core.child.process.get()); !stopped) {
      log_line("ipv6-guard: " + std::string(alarm::STOP_FAILED) + " pid=" + std::to_string(pid) +
               " error=" + stopped.error().message() + "; closing core job");
      // The kill-on-close job is the last resort.
      core.job.reset();
    }
  }
}

}  // namespace zel
