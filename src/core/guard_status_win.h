// "tun-status": whether a core the helper launched is still guarded.
#pragma once

#include "protocol/request.h"
#include "protocol/response.h"

namespace zel {

// Whether the core `pid` is still guarded, read back from the filtering
// engine; exited cores are reaped first. Never stops a core.
Response guard_status(const Request& request);

}  // namespace zel
