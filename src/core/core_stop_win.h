// Ending cores: the exit query, the one way the helper terminates a core,
// and "tarn-stop".
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>

#include "common/error.h"
#include "core/core_table_win.h"
#include "core/supervision_calls_win.h"
#include "protocol/client_identity.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace zel {

// How long a terminated core may take to be seen exited, and how often it is
// looked at meanwhile.
inline constexpr std::chrono::milliseconds STOP_CONFIRM_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{50};

// The process's exit code once it has exited; nothing while it runs.
Result<std::optional<DWORD>> query_exit(const SupervisionCalls& calls, HANDLE process);

// Succeeds once the process is known to have exited: at once when it had,
// otherwise after TerminateProcess(process, 1) and seeing the exit within
// STOP_CONFIRM_TIMEOUT ("process still running after terminate" if not).
// Never closes the handle.
Status stop_and_confirm(const SupervisionCalls& calls, HANDLE process);

// "tarn-stop": stops the core `pid` only if this helper launched it, and
// removes its record once the exit is confirmed. A request for one of them
// is logged with `client` as the one who asked.
Response stop_core_command(CoreTable& table, const Request& request, const ClientIdentity& client);

}  // namespace zel
