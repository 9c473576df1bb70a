// The service's control handler and the stop channel it feeds.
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

}  // namespace zel
