// The watch over running cores: the reaper thread "tun-core-reaper", the
// reaping of exited cores and the periodic guard check that stops a core
// whose IPv6 guard is lost. A guard is never repaired: recovery is the next
// tarn-start.
#pragma once

#include <chrono>
#include <vector>

#include "common/error.h"
#include "core/core_table_win.h"

namespace zel {

// The reaper sleeps this long between passes; every GUARD_CHECK_TICKS-th
// pass (about every 5 s) also checks every guard.
inline constexpr std::chrono::milliseconds REAPER_TICK{500};
inline constexpr unsigned GUARD_CHECK_TICKS = 10;

// Starts the reaper thread on the first call (concurrent callers wait);
// every call returns the remembered outcome, an error being "start core
// reaper: {err}". Never retried.
Status ensure_reaper();

// On the locked table: verifies every guard; a core whose guard is missing
// or changed, or could not be confirmed at two checks in a row (the engine
// did not answer), is logged as lost and stopped, and if that cannot be
// confirmed its job is closed. A first unanswered check is only logged.
// Records and guards stay for the reaping that follows.
void check_guards(CoreMap& cores);

}  // namespace zel
