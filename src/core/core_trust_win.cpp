#include "core/core_trust_win.h"

#include <aclapi.h>

namespace zel {

namespace {

constexpr SECURITY_INFORMATION kOwnerAndDacl = DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION;

// The judgement of the owner and DACL that `read` fetches (a Get*SecurityInfo
// call returning its status); a failed read is "{call} 失败 rc={rc}".
template <class Read>
std::optional<std::string> judge_read(const char* call, Read read) {
  auto trusted = TrustedPrincipals::build();
  if (!trusted) return trusted.error().message();
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = read(&owner, &dacl, &descriptor);
  win::UniqueLocal<PSECURITY_DESCRIPTOR> owned(descriptor);
  if (rc != ERROR_SUCCESS) return std::string(call) + " 失败 rc=" + std::to_string(rc);
  return judge_security(dacl, owner, *trusted);
}

}  // namespace

std::optional<std::string> check_path_acl(const std::filesystem::path& path) {
  return judge_read("GetNamedSecurityInfo", [&](PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
    return GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, kOwnerAndDacl, owner, nullptr, dacl, nullptr,
                                 descriptor);
  });
}

std::optional<std::string> check_handle_acl(HANDLE object) {
  return judge_read("GetSecurityInfo", [&](PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
    return GetSecurityInfo(object, SE_FILE_OBJECT, kOwnerAndDacl, owner, nullptr, dacl, nullptr, descriptor);
  });
}

}  // namespace zel
