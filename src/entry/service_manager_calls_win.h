// The Service Control Manager call of install and uninstall that tests must
// be able to fail: under Wine every process is an administrator, so the
// manager never refuses there. Production uses the default.
#pragma once

#include <windows.h>

namespace zel {

struct ServiceManagerCalls {
  SC_HANDLE(WINAPI* open_manager)(LPCWSTR machine, LPCWSTR database, DWORD access) = &OpenSCManagerW;
};

// The process's calls. Only tests change them.
ServiceManagerCalls& service_manager_calls();

}  // namespace zel
