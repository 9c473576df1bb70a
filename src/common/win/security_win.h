// Who may change a file or folder: the judgement of one security descriptor
// (owner and DACL) against the principals trusted to hold write-like rights,
// SYSTEM, Administrators and TrustedInstaller.
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/win/handle_win.h"

namespace zel::win {

// Access bits that count as write, change or delete rights.
inline constexpr DWORD WRITE_RIGHTS_MASK = 0x500D0156;

// The principals that may hold write-like rights.
class TrustedPrincipals {
 public:
  // Fails with "CreateWellKnownSid(SYSTEM) 失败" or "... (Administrators) 失败".
  // A TrustedInstaller SID that cannot be converted only drops its exemption.
  static Result<TrustedPrincipals> build();
  bool is_trusted(PSID sid) const;
  PSID administrators() const { return const_cast<BYTE*>(administrators_.data()); }

 private:
  std::array<BYTE, SECURITY_MAX_SID_SIZE> system_{};
  std::array<BYTE, SECURITY_MAX_SID_SIZE> administrators_{};
  UniqueLocal<PSID> trusted_installer_;
};

// The details of a missing DACL and of an owner outside the trusted three.
inline constexpr const char* NO_DACL_DETAIL = "DACL 为空（等于所有人完全控制）";
inline constexpr const char* UNTRUSTED_OWNER_DETAIL =
    "所有者不是 SYSTEM/Administrators/TrustedInstaller（所有者可随意改写 DACL）";

// The SID of an allow-type ACE (plain, callback, object, callback object),
// or null for any other type. Every allow type keeps its mask right after
// the header.
PSID allowed_ace_sid(const ACE_HEADER* header);

// `value` as eight lower-case hexadecimal digits, as the details show masks.
std::string hex8(DWORD value);

// The detail text why a descriptor with this DACL and owner is not trusted, or
// nothing. `dacl` null means "no DACL" (everyone has full control). Every
// allow-type ACE (plain, object, callback) is judged; deny and audit ACEs and
// the ACE flags are not consulted. Checked after the DACL: an owner who is
// not trusted, since an owner can rewrite the DACL at will.
std::optional<std::string> judge_security(const PACL dacl, PSID owner, const TrustedPrincipals& trusted);

}  // namespace zel::win
