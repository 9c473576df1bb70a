// The service's control handler, the stop channel it feeds, and the part of
// the stop sequence that ends the cores.
#pragma once

#include <windows.h>

#include "common/win/handle_win.h"

namespace zel {

// The handler's end of the stop channel: a manual-reset event, so a stop
// sent before anyone waits stays set until the wait sees it.
struct StopChannel {
  win::UniqueHandle stop;
};

// Registered with RegisterServiceCtrlHandlerExW, `context` a StopChannel that
// lives as long as the process. STOP sets the event and INTERROGATE changes
// nothing (both NO_ERROR); every other control is ERROR_CALL_NOT_IMPLEMENTED.
// Never blocks.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// Stops and confirms every core in the table (an exited one at once),
// logging "service-stop: core exited pid={pid}", or "service-stop: pid={pid}
// error={err}; closing kill-on-close job" when that fails; then empties the
// table, each record's job ending whatever termination left running and its
// guard released after.
void stop_cores();

}  // namespace zel
