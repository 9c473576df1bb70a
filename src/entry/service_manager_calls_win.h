// The Service Control Manager calls of install and uninstall that tests must
// be able to replace: under Wine every process is an administrator, so the
// manager never refuses there, and Wine keeps no failure actions, so they
// are read back from the call that sets them; and Wine's manager starts
// whatever it is given, so a start that fails is a stand-in too. Production
// uses the defaults.
#pragma once

#include <windows.h>

#include "common/error.h"

namespace zel {

struct ServiceManagerCalls {
  SC_HANDLE(WINAPI* open_manager)(LPCWSTR machine, LPCWSTR database, DWORD access) = &OpenSCManagerW;
  BOOL(WINAPI* change_config2)(SC_HANDLE service, DWORD level, LPVOID info) = &ChangeServiceConfig2W;
  BOOL(WINAPI* start_service)(SC_HANDLE service, DWORD argc, LPCWSTR* argv) = &StartServiceW;
};

// The process's calls. Only tests change them.
ServiceManagerCalls& service_manager_calls();

// Sets the failure actions of trust/service_recovery.h on `service` (which
// needs SERVICE_CHANGE_CONFIG and SERVICE_START, restart actions included)
// through change_config2: SERVICE_CONFIG_FAILURE_ACTIONS, then
// SERVICE_CONFIG_FAILURE_ACTIONS_FLAG. The error names the level that failed.
Status set_failure_actions(SC_HANDLE service);

}  // namespace zel
