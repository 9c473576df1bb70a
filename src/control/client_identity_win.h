// Reading who is at the other end of a pipe instance: its logon session,
// and for the commands that record it, its process and account.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/error.h"
#include "protocol/client_identity.h"

namespace zel {

// The client's logon session (GetNamedPipeClientSessionId).
Result<std::uint32_t> pipe_client_session(HANDLE pipe);

// Fills `client.pid` (GetNamedPipeClientProcessId) and `client.user`: the
// account of the client process's token as "DOMAIN\name", its SID string
// when the account has no name, "?" when the process or its token cannot be
// read (it may have gone already). Never fails.
void identify_client(HANDLE pipe, ClientIdentity& client);

}  // namespace zel
