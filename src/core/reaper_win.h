// The watch over running cores: the body of the reaper thread
// "tun-core-reaper" (which the CoreSupervisor starts and ends), the reaping
// of exited cores and the periodic guard check that stops a core whose IPv6
// guard is lost. A guard is never repaired: recovery is the next tarn-start.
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

// Passes over `table` every REAPER_TICK until `stop` is set: exited cores
// reaped, and every GUARD_CHECK_TICKS-th pass the guards checked first.
// Released guards are dropped outside the table's lock.
void watch_cores(CoreTable& table, HANDLE stop);

// On the locked table: verifies every guard; a core whose guard is missing
// or changed, or could not be confirmed at two checks in a row (the engine
// did not answer), is logged as lost and stopped, and if that cannot be
// confirmed its job is closed. A first unanswered check is only logged.
// Records and guards stay for the reaping that follows.
void check_guards(CoreTable::Locked& cores);

}  // namespace zel
