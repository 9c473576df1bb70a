// Reads what guard_conflicts judges from the filtering engine (every
// sublayer, every filter at the IPv6 connect layer) and names the
// providers of the filters it finds. Reading needs the engine's enumerate
// right, which it grants administrators; anyone else gets an error, never
// an empty census.
#pragma once

#include <windows.h>

#include <vector>

#include "common/error.h"
#include "guard/guard_conflicts.h"
#include "guard/wfp_api_win.h"

namespace zel {

// The conflicts of guard_conflicts, through `engine`, a session the caller
// holds, each provider named once (its key in braces when it has no name).
// Errors name the failing step: "sublayer-enum: WFP error=0x…",
// "filter-enum: WFP error=0x…".
Result<std::vector<GuardConflict>> read_guard_conflicts(const wfp::Api& api, HANDLE engine);

// The same through a dynamic session of its own, closed before returning.
Result<std::vector<GuardConflict>> read_guard_conflicts();

}  // namespace zel
