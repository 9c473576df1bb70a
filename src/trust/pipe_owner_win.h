// Who may serve the helper's pipe: one rule for the service, which names
// the owner of every instance it creates, and for the clients, which accept
// a pipe only from such an owner while the service is installed. The
// creator's process id alone does not tell: it keeps naming a process that
// handed the instance on and exited, and ids are reused.
#pragma once

#include <windows.h>

#include <string_view>

namespace zel::trust {

// The owner the service gives its pipe, outright: it must not depend on the
// token's default owner.
inline constexpr std::wstring_view SERVICE_PIPE_OWNER_SDDL = L"O:SY";

// Whether `owner` is one the service's pipe may have: SYSTEM (what the
// service sets) or Administrators (the default owner of an elevated
// process's objects).
bool may_own_service_pipe(PSID owner);

}  // namespace zel::trust
