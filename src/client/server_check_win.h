// Talking only to the service: while the brand's service is installed, the
// pipe's name belongs to it, and any other process serving that name (a
// user's program that took it while the service was stopped) is refused
// before a request is sent.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "client/pipe_client_win.h"
#include "common/error.h"

namespace zel {

// The process id of the service `service_name` as the Service Control
// Manager reports it: nothing when no such service is installed, 0 when it
// is installed but not running. An error when the manager cannot tell
// (then nobody can vouch for the pipe's server).
Result<std::optional<DWORD>> installed_service_pid(const std::string& service_name);

// The owner of the pipe object `pipe` is connected to (GetSecurityInfo),
// judged by trust::may_own_service_pipe; false when it cannot be read.
bool pipe_owned_by_service(HANDLE pipe);

// The judgement itself: a server is accepted when no service is installed,
// or when it is the service's running process and the pipe object is owned
// as the service's are; otherwise "{pipe} is not served by the service
// {service} (server pid {n})".
Status judge_pipe_server(const std::string& pipe, const std::string& service, std::optional<DWORD> service_pid,
                         DWORD server_pid, bool owned_by_service = true);

// A ServerCheck for exchange_line that asks the manager at connection time.
ServerCheck served_by_service(std::string pipe, std::string service);

}  // namespace zel
