/*
 * Turns the raw entries of a DACL into pairs of mask and SID and weighs them, with the owner,
 * against three trusted SIDs. ace_grant decodes one entry, grants_untrusted judges the result,
 * first_untrusted_grant walks the list and judge_security adds the owner check and the wording.
 * The SID pointers passed along point into the ACEs themselves, so the DACL has to outlive each
 * AceGrant taken from it.
 */
#include "trust/security_judgement_win.h"

#include <cstddef>

#include <sddl.h>

#include "common/hex_text.h"
#include "common/win/os_error_win.h"

namespace zel::trust {

namespace {

constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

}  // namespace

Error unreadable_descriptor(DWORD code, const char* call) {
  return win::os_error(code, call).context("GetNamedSecurityInfo 失败 rc=" + std::to_string(code));
}

// Object ACEs place the SID after the GUIDs their flags announce.
namespace {

// The ACE types that grant nothing: deny, audit, alarm, mandatory label.
bool grants_nothing(BYTE type) {
  switch (type) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_ACE_TYPE:
    case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_ACE_TYPE:
    case SYSTEM_ALARM_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_CALLBACK_ACE_TYPE:
    case SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_MANDATORY_LABEL_ACE_TYPE: return true;
    default: return false;
  }
}

// A SID at `offset` bytes into the ACE, when a valid one fits there.
PSID sid_at(const ACE_HEADER* header, std::size_t offset) {
  const std::size_t size = header->AceSize;
  if (size < offset + 8) return nullptr;  // a SID's fixed part and one sub-authority
  auto* sid = reinterpret_cast<SID*>(const_cast<BYTE*>(reinterpret_cast<const BYTE*>(header) + offset));
  // The count byte may be read here because the eight fixed bytes are known to fit. A SID with two
  // sub-authorities at offset 8 needs 8 + 8 + 4 * 2 = 24 bytes, so an AceSize of 20 gives null
  // even if the bytes beyond would make a valid SID.
  if (offset + 8 + 4 * static_cast<std::size_t>(sid->SubAuthorityCount) > size || !IsValidSid(sid)) return nullptr;
  return sid;
}

}  // namespace

std::optional<AceGrant> ace_grant(const ACE_HEADER* header) {
  if (grants_nothing(header->AceType)) return std::nullopt;
  AceGrant grant;
  // Every type that grants keeps its mask right after the header.
  if (header->AceSize < sizeof(ACE_HEADER) + sizeof(DWORD)) return AceGrant{0xFFFFFFFF, nullptr};
  grant.mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: grant.sid = sid_at(header, offsetof(ACCESS_ALLOWED_ACE, SidStart)); break;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      // Each GUID present moves the SID by 16 bytes: it starts at offset 12 with neither flag, 28
      // with one and 44 with both.
      std::size_t offset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
      if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      grant.sid = sid_at(header, offset);
      break;
    }
    // The compound ACE: mask, its own type and a reserved word, then the
    // server's SID.
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE: grant.sid = sid_at(header, 12); break;
    default: grant.sid = sid_at(header, 8); break;  // where the plain layout keeps it
  }
  return grant;
}

bool grants_untrusted(const AceGrant& grant, DWORD rights, const TrustedPrincipals& trusted) {
  if ((grant.mask & rights) == 0) return false;
  // The null test comes first, since is_trusted passes its argument straight to EqualSid, which
  // needs a real SID.
  return grant.sid == nullptr || !trusted.is_trusted(grant.sid);
}

Result<TrustedPrincipals> TrustedPrincipals::build() {
  TrustedPrincipals trusted;
  DWORD size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, trusted.system_.data(), &size)) {
    return Error("CreateWellKnownSid(SYSTEM) 失败");
  }
  // The first call has overwritten size with the length of the SYSTEM SID, so the full capacity is
  // set again.
  size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, trusted.administrators_.data(), &size)) {
    return Error("CreateWellKnownSid(Administrators) 失败");
  }
  PSID installer = nullptr;
  // The conversion allocates the SID, and trusted_installer_ owns it from here on. On failure the
  // member stays empty and is_trusted leaves that comparison out.
  if (ConvertStringSidToSidW(kTrustedInstallerSid, &installer)) trusted.trusted_installer_.reset(installer);
  return trusted;
}

bool TrustedPrincipals::is_trusted(PSID sid) const {
  return EqualSid(sid, const_cast<BYTE*>(system_.data())) || EqualSid(sid, const_cast<BYTE*>(administrators_.data())) ||
         (trusted_installer_ && EqualSid(sid, trusted_installer_.get()));
}

std::optional<DWORD> first_untrusted_grant(const PACL dacl, DWORD rights, const TrustedPrincipals& trusted,
                                           AceScope scope) {
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (scope == AceScope::this_object && (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto grant = ace_grant(header);
    // A deny entry gives no grant and is passed over, so it does not offset an allow entry for the
    // same SID elsewhere in the list.
    if (grant && grants_untrusted(*grant, rights, trusted)) return grant->mask;
  }
  return std::nullopt;
}

std::optional<std::string> judge_security(const PACL dacl, PSID owner, const TrustedPrincipals& trusted) {
  if (dacl == nullptr) return NO_DACL_DETAIL;
  // Any shared bit is enough, and the ACE's whole mask is reported. A mask of 0x00120089 shares
  // none with WRITE_RIGHTS_MASK and passes; 0x00120116 shares 0x00000116 and is reported as
  // 0x00120116.
  if (auto mask = first_untrusted_grant(dacl, WRITE_RIGHTS_MASK, trusted, AceScope::every_ace)) {
    return "存在非管理员主体的写/改/删权限 ACE (mask=0x" + hex_text(*mask, 8) + ")";
  }
  if (owner != nullptr && IsValidSid(owner) && !trusted.is_trusted(owner)) {
    return UNTRUSTED_OWNER_DETAIL;
  }
  return std::nullopt;
}

}  // namespace zel::trust
