/*
 * Formats the command name and the client's pid, session and user as one entry.
 */
#include "protocol/client_identity.h"

namespace zel {

std::string requested_by(std::string_view cmd, const ClientIdentity& client) {
  return std::string(cmd) + ": requested by pid=" + std::to_string(client.pid) +
         " session=" + std::to_string(client.session) + " user=" + client.user;
}

}  // namespace zel
