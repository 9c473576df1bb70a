// Reads what guard_conflicts judges from the filtering engine: every
// sublayer, and every filter at the IPv6 connect layer with its provider's
// name. Reading needs the engine's enumerate right, which it grants
// administrators; anyone else gets an error, never an empty census.
#pragma once

#include <windows.h>

#include "common/error.h"
#include "guard/guard_conflicts.h"
#include "guard/wfp_api_win.h"

namespace zel {

// Through `engine`, a session the caller holds. Errors name the failing
// step: "sublayer-enum: WFP error=0x…", "filter-enum: WFP error=0x…".
Result<GuardCensus> read_guard_census(const wfp::Api& api, HANDLE engine);

// The same through a dynamic session of its own, closed before returning.
Result<GuardCensus> read_guard_census();

}  // namespace zel
