#include <windows.h>

#include <string>

#include "brand/brand_config_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "entry/modes_win.h"

namespace zel {

namespace {

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// The service body is not part of this build yet: report stopped at once so
// the Service Control Manager does not wait for a start that never comes.
void WINAPI service_main(DWORD, LPWSTR*) {
  const std::wstring name = win::to_wide(brand_config().serviceName);
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, nullptr);
  if (handle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = ERROR_CALL_NOT_IMPLEMENTED;
  SetServiceStatus(handle, &status);
}

}  // namespace

Status run_service_dispatcher() {
  std::wstring name = win::to_wide(brand_config().serviceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return win::last_error().context("IO error in winapi call");
  return {};
}

Status install_service() { return Error("--install is not available in this build yet"); }

Status uninstall_service() { return Error("--uninstall is not available in this build yet"); }

}  // namespace zel
