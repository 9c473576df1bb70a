#include "client/server_check_win.h"

#include <aclapi.h>

#include "common/win/handle_win.h"
#include "trust/pipe_owner_win.h"
#include "trust/service_query_win.h"

namespace zel {

Result<std::optional<DWORD>> installed_service_pid(const std::string& service_name) {
  auto query = ServiceQuery::open(service_name);
  if (!query) return std::move(query).error().context("cannot query the service " + service_name);
  if (!query->installed()) return std::optional<DWORD>();
  auto state = query->state();
  if (!state) return std::move(state).error().context("cannot query the service " + service_name);
  return std::optional<DWORD>(state->pid);
}

bool pipe_owned_by_service(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc =
      GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &raw);
  win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor(raw);
  return rc == ERROR_SUCCESS && trust::may_own_service_pipe(owner);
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
