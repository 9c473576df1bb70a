/*
 * Compares the owner with freshly built SYSTEM and Administrators SIDs; a null or malformed owner,
 * or one equal to neither, is refused.
 */
#include "trust/pipe_owner_win.h"

namespace zel::trust {

bool may_own_service_pipe(PSID owner) {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (CreateWellKnownSid(type, nullptr, sid, &size) && EqualSid(owner, sid)) return true;
  }
  return false;
}

}  // namespace zel::trust
