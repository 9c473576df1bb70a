#include "core/core_trust_win.h"

#include <aclapi.h>

namespace zel {

namespace {

constexpr SECURITY_INFORMATION kOwnerAndDacl = DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION;

// The judgement of the owner and DACL that `read` fetches (a Get*SecurityInfo
// call returning its status). Clients match the fixed detail of a failed
// read; `call` is kept beneath it.
template <class Read>
std::optional<Error> judge_read(const char* call, Read read) {
  auto trusted = TrustedPrincipals::build();
  if (!trusted) return std::move(trusted).error();
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = read(&owner, &dacl, &descriptor);
  win::UniqueLocal<PSECURITY_DESCRIPTOR> owned(descriptor);
  if (rc != ERROR_SUCCESS) return win::unreadable_descriptor(rc, call);
  if (auto detail = judge_security(dacl, owner, *trusted)) return Error(std::move(*detail));
  return std::nullopt;
}

}  // namespace

std::optional<Error> check_path_acl(const std::filesystem::path& path) {
  return judge_read("GetNamedSecurityInfoW", [&](PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
    return GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, kOwnerAndDacl, owner, nullptr, dacl, nullptr,
                                 descriptor);
  });
}

std::optional<Error> check_handle_acl(HANDLE object) {
  return judge_read("GetSecurityInfo", [&](PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
    return GetSecurityInfo(object, SE_FILE_OBJECT, kOwnerAndDacl, owner, nullptr, dacl, nullptr, descriptor);
  });
}

Error refusal_with(std::string text, Error detail) {
  if (detail.call().empty()) return Error(std::move(text));
  return std::move(detail).context(std::move(text));
}

}  // namespace zel
