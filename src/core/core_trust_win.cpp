#include "core/core_trust_win.h"

#include <aclapi.h>

namespace zel {

std::optional<std::string> check_path_acl(const std::filesystem::path& path) {
  auto trusted = TrustedPrincipals::build();
  if (!trusted) return trusted.error().message();
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor);
  win::UniqueLocal<PSECURITY_DESCRIPTOR> owned(descriptor);
  if (rc != ERROR_SUCCESS) return "GetNamedSecurityInfo 失败 rc=" + std::to_string(rc);
  return judge_security(dacl, owner, *trusted);
}

std::optional<std::string> check_handle_acl(HANDLE object) {
  auto trusted = TrustedPrincipals::build();
  if (!trusted) return trusted.error().message();
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &descriptor);
  win::UniqueLocal<PSECURITY_DESCRIPTOR> owned(descriptor);
  if (rc != ERROR_SUCCESS) return "GetSecurityInfo 失败 rc=" + std::to_string(rc);
  return judge_security(dacl, owner, *trusted);
}

}  // namespace zel
