/*
 * Reads an owner and DACL by path, by handle or out of a descriptor in memory into one form, which
 * judge_descriptor then judges. path_trust and handle_trust keep three outcomes apart: an error, a
 * reason for distrust, or nothing. check_path_acl and check_handle_acl fold the first two into one
 * optional Error, so an empty result there means that the reading succeeded and the judgement
 * found no objection.
 */
#include "trust/descriptor_trust_win.h"

#include <aclapi.h>

#include "common/win/os_error_win.h"

namespace zel {

namespace {

constexpr SECURITY_INFORMATION kOwnerAndDacl = DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION;

Result<DescriptorRead> read_with(const char* call, DWORD rc, DescriptorRead read) {
  if (rc != ERROR_SUCCESS) return win::os_error(rc, call);
  return read;
}

// The helper's form of a trust: the detail as the error's message; a read
// that failed under the fixed detail clients match.
std::optional<Error> detail_of(Result<std::optional<std::string>> trust) {
  if (trust) {
    if (*trust) return Error(std::move(**trust));
    return std::nullopt;
  }
  if (const auto code = trust.error().os_code(); code && !trust.error().call().empty()) {
    return trust::unreadable_descriptor(*code, trust.error().call().c_str());
  }
  // Reached when the error lacks a system code or a call name, as one from building the principals
  // may; it still counts as a refusal.
  return std::move(trust).error();
}

Result<std::optional<std::string>> judged(Result<DescriptorRead> read) {
  if (!read) return std::move(read).error();
  return judge_descriptor(*read);
}

}  // namespace

Result<DescriptorRead> read_path_descriptor(const std::filesystem::path& path) {
  DescriptorRead read;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, kOwnerAndDacl, &read.owner, nullptr, &read.dacl,
                                         nullptr, &raw);
  // Ownership is taken before `rc` is looked at, and travels with the result because `owner` and
  // `dacl` point into this memory.
  read.owned.reset(raw);
  return read_with("GetNamedSecurityInfoW", rc, std::move(read));
}

Result<DescriptorRead> read_handle_descriptor(HANDLE object) {
  DescriptorRead read;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc =
      GetSecurityInfo(object, SE_FILE_OBJECT, kOwnerAndDacl, &read.owner, nullptr, &read.dacl, nullptr, &raw);
  read.owned.reset(raw);
  return read_with("GetSecurityInfo", rc, std::move(read));
}

// `owned` stays empty here, so the result is valid only while the caller keeps `descriptor` alive.
Result<DescriptorRead> descriptor_parts(PSECURITY_DESCRIPTOR descriptor) {
  DescriptorRead read;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &read.dacl, &defaulted)) {
    return win::last_error("GetSecurityDescriptorDacl");
  }
  // Gives "no DACL" the one form that DescriptorRead knows, a null pointer.
  if (!present) read.dacl = nullptr;
  if (!GetSecurityDescriptorOwner(descriptor, &read.owner, &defaulted)) {
    return win::last_error("GetSecurityDescriptorOwner");
  }
  return read;
}

Result<std::optional<std::string>> judge_descriptor(const DescriptorRead& read) {
  auto trusted = TrustedPrincipals::build();
  if (!trusted) return std::move(trusted).error();
  return judge_security(read.dacl, read.owner, *trusted);
}

Result<std::optional<std::string>> path_trust(const std::filesystem::path& path) {
  return judged(read_path_descriptor(path));
}

Result<std::optional<std::string>> handle_trust(HANDLE object) { return judged(read_handle_descriptor(object)); }

std::optional<Error> check_path_acl(const std::filesystem::path& path) { return detail_of(path_trust(path)); }

std::optional<Error> check_handle_acl(HANDLE object) { return detail_of(handle_trust(object)); }

Error refusal_with(std::string text, Error detail) {
  // A detail without a failed call is dropped, message included, so `text` must already state the
  // reason.
  if (detail.call().empty()) return Error(std::move(text));
  return std::move(detail).context(std::move(text));
}

}  // namespace zel
