/*
 * Judges one DACL and its owner in a single pass that stops at the first finding. judge_security
 * takes an ACE's SID from allowed_ace_sid, passes over ACEs without a write-like right, and asks
 * TrustedPrincipals about the rest; the owner comes last. build() must have succeeded first, since
 * is_trusted compares against the SIDs it stored.
 */
#include "common/win/security_win.h"

#include <sddl.h>

#include <cstdio>

namespace zel::win {

namespace {

constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

}  // namespace

// Object ACEs place the SID after the GUIDs their flags announce.
PSID allowed_ace_sid(const ACE_HEADER* header) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      const BYTE* sid = reinterpret_cast<const BYTE*>(&ace->ObjectType);
      // With neither flag set the SID starts where ObjectType is declared; one flag moves it 16
      // bytes on, both move it 32.
      if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) sid += sizeof(GUID);
      if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) sid += sizeof(GUID);
      return const_cast<BYTE*>(sid);
    }
    default: return nullptr;
  }
}

std::string hex8(DWORD value) {
  char buffer[16];
  // Padded with zeros: 0x40 gives "00000040".
  std::snprintf(buffer, sizeof buffer, "%08lx", static_cast<unsigned long>(value));
  return buffer;
}

Result<TrustedPrincipals> TrustedPrincipals::build() {
  TrustedPrincipals trusted;
  DWORD size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, trusted.system_.data(), &size)) {
    return Error("CreateWellKnownSid(SYSTEM) 失败");
  }
  // The size is in and out: the first call leaves SYSTEM's length there, 12 bytes, too few for the
  // 16 of Administrators.
  size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, trusted.administrators_.data(), &size)) {
    return Error("CreateWellKnownSid(Administrators) 失败");
  }
  PSID installer = nullptr;
  // The converted SID is allocated with LocalAlloc, so UniqueLocal takes it over.
  if (ConvertStringSidToSidW(kTrustedInstallerSid, &installer)) trusted.trusted_installer_.reset(installer);
  return trusted;
}

bool TrustedPrincipals::is_trusted(PSID sid) const {
  return EqualSid(sid, const_cast<BYTE*>(system_.data())) || EqualSid(sid, const_cast<BYTE*>(administrators_.data())) ||
         (trusted_installer_ && EqualSid(sid, trusted_installer_.get()));
}

std::optional<std::string> judge_security(const PACL dacl, PSID owner, const TrustedPrincipals& trusted) {
  if (dacl == nullptr) return NO_DACL_DETAIL;
  // An empty DACL is not a null one: with AceCount 0 the loop finds nothing and only the owner is
  // judged.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    PSID sid = allowed_ace_sid(header);
    if (sid == nullptr) continue;
    // Every allow-type ACE keeps its mask right after the header.
    const DWORD mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
    if ((mask & WRITE_RIGHTS_MASK) == 0) continue;
    if (!IsValidSid(sid) || trusted.is_trusted(sid)) continue;
    return "存在非管理员主体的写/改/删权限 ACE (mask=0x" + hex8(mask) + ")";
  }
  if (owner != nullptr && IsValidSid(owner) && !trusted.is_trusted(owner)) {
    return UNTRUSTED_OWNER_DETAIL;
  }
  return std::nullopt;
}

}  // namespace zel::win
