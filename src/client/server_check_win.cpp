#include "client/server_check_win.h"

#include <aclapi.h>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"

namespace zel {

Result<std::optional<DWORD>> installed_service_pid(const std::string& service_name) {
  // Rights every signed-in user holds on the manager and on a service of
  // the default descriptor.
  win::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return win::last_error("OpenSCManagerW").prefixed("OpenSCManagerW: ").context("cannot open the service manager");
  const std::wstring name = win::to_wide(service_name);
  win::UniqueServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return std::optional<DWORD>();
    return win::os_error(code, "OpenServiceW")
        .prefixed("OpenServiceW: ")
        .context("cannot open the service " + service_name);
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return win::last_error("QueryServiceStatusEx")
        .prefixed("QueryServiceStatusEx: ")
        .context("cannot query the service " + service_name);
  }
  return std::optional<DWORD>(status.dwProcessId);
}

bool is_service_owner(PSID owner) {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (CreateWellKnownSid(type, nullptr, sid, &size) && EqualSid(owner, sid)) return true;
  }
  return false;
}

bool pipe_owned_by_service(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc =
      GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &raw);
  win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor(raw);
  return rc == ERROR_SUCCESS && is_service_owner(owner);
}

Status judge_pipe_server(const std::string& pipe, const std::string& service, std::optional<DWORD> service_pid,
                         DWORD server_pid, bool owned_by_service) {
  // A stopped service reports process id 0, which no server has.
  if (!service_pid || (*service_pid == server_pid && owned_by_service)) return {};
  return Error(pipe + " is not served by the service " + service + " (server pid " + std::to_string(server_pid) + ")");
}

ServerCheck served_by_service(std::string pipe, std::string service) {
  return [pipe = std::move(pipe), service = std::move(service)](HANDLE handle, DWORD server_pid) -> Status {
    // Asked after the connection: a service that was restarted meanwhile is
    // judged by the process that now holds the name.
    auto service_pid = installed_service_pid(service);
    if (!service_pid) return std::move(service_pid).error().context("cannot tell who should serve " + pipe);
    // Read only while a service is installed: a console helper in
    // development runs under whoever started it.
    const bool owned = !*service_pid || pipe_owned_by_service(handle);
    return judge_pipe_server(pipe, service, *service_pid, server_pid, owned);
  };
}

}  // namespace zel
