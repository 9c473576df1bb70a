// "tun-status": whether a core the helper launched is still guarded.
#pragma once

#include "core/core_table_win.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace zel {

// Whether the core `pid` is still guarded, read back from the filtering
// engine; exited cores are reaped first. Never stops a core.
Response guard_status(CoreTable& table, const Request& request);

}  // namespace zel
