// Reading who is at the other end of a pipe instance: its logon session,
// and for the commands that record it, its process and account.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "protocol/client_identity.h"

namespace zel {

// The client's logon session (GetNamedPipeClientSessionId).
Result<std::uint32_t> pipe_client_session(HANDLE pipe);

// The account of the process that opened the pipe, as a SID string, read
// from that process's token before anything is read from the pipe (a
// client's token can be borrowed only after a read). The key the server
// counts places by.
Result<std::string> pipe_client_account(HANDLE pipe);

// The client's process and account as the pipe knows them, read while the
// client is connected.
struct PipeClient {
  std::uint32_t pid = 0;           // 0 when it cannot be read
  std::vector<unsigned char> sid;  // empty when it cannot be read
};

// Reads `pid` (GetNamedPipeClientProcessId) and the account of the token
// the client lends through the pipe: the calling thread impersonates the
// client (identification level is enough), opens its own thread token and
// reverts at once. A client that has exited meanwhile, or whose pid has
// gone to another process, is still the account that connected. Never
// fails; call it only after a read from the pipe, on a thread that may
// briefly impersonate.
PipeClient read_pipe_client(HANDLE pipe);

// "S-1-5-..." of `sid`, empty when `sid` is empty or not a SID.
std::string sid_string(const std::vector<unsigned char>& sid);

// "DOMAIN\name" of `sid`, its SID string when the account has no name, "?"
// when `sid` is empty. May wait for a domain controller.
std::string account_name(const std::vector<unsigned char>& sid);

}  // namespace zel
