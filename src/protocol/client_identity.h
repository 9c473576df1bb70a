// Who sent a request: the client process, its logon session and its account,
// as the server read them from the pipe. Plain data, so that the portable
// dispatch can hand it to the commands that record who asked for a change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zel {

struct ClientIdentity {
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  // "DOMAIN\name", the SID string when the account has no name, "?" when
  // the client's token could not be read.
  std::string user = "?";
  // The account's SID as a string ("S-1-5-21-..."), empty when the client
  // lent no token: the key of what is counted per account.
  std::string sid;
};

// "{cmd}: requested by pid={pid} session={session} user={user}": the entry a
// command that changes the system writes before its own entries.
std::string requested_by(std::string_view cmd, const ClientIdentity& client);

}  // namespace zel
