// The service's control handler, the stop channel it feeds, and how the
// service ends.
#pragma once

#include <windows.h>

#include <memory>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "entry/runtime_win.h"

namespace zel {

// The handler's end of the stop channel: a manual-reset event, so a stop
// sent before anyone waits stays set until the wait sees it.
struct StopChannel {
  win::UniqueHandle stop;
};

// The service-specific exit code (dwServiceSpecificExitCode, with
// dwWin32ExitCode ERROR_SERVICE_SPECIFIC_ERROR) of a service that ends
// other than by a requested stop: the manager's failure actions, set at
// install to apply to such an end too, then restart it. A requested stop
// reports 0 and no failure.
enum class ServiceExit : DWORD {
  stopped = 0,
  running_not_reported = 1,  // SetServiceStatus refused SERVICE_RUNNING
  runtime_not_built = 2,     // the runtime's threads could not be started
  brand_unreadable = 3,      // the brand sidecar exists but could not be read
};

// What the service body is built from. Only tests change it: a service
// whose runtime cannot be built is how one ends by an error under Wine.
struct ServiceHost {
  Result<std::unique_ptr<Runtime>> (*start_runtime)() = &Runtime::start;
};
ServiceHost& service_host();

// Registered with RegisterServiceCtrlHandlerExW, `context` a StopChannel that
// lives as long as the process. STOP sets the event and INTERROGATE changes
// nothing (both NO_ERROR); every other control is ERROR_CALL_NOT_IMPLEMENTED.
// Never blocks.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace zel
