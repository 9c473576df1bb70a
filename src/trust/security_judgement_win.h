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

namespace zel::trust {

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
  win::UniqueLocal<PSID> trusted_installer_;
};

// The details of a missing DACL and of an owner outside the trusted three.
inline constexpr const char* NO_DACL_DETAIL = "DACL 为空（等于所有人完全控制）";
inline constexpr const char* UNTRUSTED_OWNER_DETAIL =
    "所有者不是 SYSTEM/Administrators/TrustedInstaller（所有者可随意改写 DACL）";

// The detail of a descriptor that could not be read, "GetNamedSecurityInfo
// 失败 rc={code}", whichever call failed (clients match the fixed text); the
// call and the system's error stay beneath it for the log.
Error unreadable_descriptor(DWORD code, const char* call);

// What one ACE grants, as the judgements count it.
struct AceGrant {
  DWORD mask = 0;
  PSID sid = nullptr;  // null: nobody it could name, counted as untrusted
};

// Nothing for the types that grant nothing (deny, audit, alarm, mandatory
// label: each kind's plain, object, callback and callback-object form); for
// the allow types their mask and SID. Any other type, one the judgements do
// not know (the compound type among them), fails closed: it counts as
// granting the mask after its header to the SID where such ACEs keep it,
// or to nobody nameable when that is no valid SID within the ACE.
std::optional<AceGrant> ace_grant(const ACE_HEADER* header);

// Whether `grant` gives any of `rights` to someone outside `trusted`.
bool grants_untrusted(const AceGrant& grant, DWORD rights, const TrustedPrincipals& trusted);

// Which ACEs of a DACL count: every one, or those that apply to the object
// itself (not the inherit-only ones, which only its children get).
enum class AceScope { every_ace, this_object };

// The mask of the first ACE in `scope` (judged by ace_grant) that gives
// someone outside `trusted` any of `rights`, or nothing. `dacl` not null.
std::optional<DWORD> first_untrusted_grant(const PACL dacl, DWORD rights, const TrustedPrincipals& trusted,
                                           AceScope scope);

// The detail text why a descriptor with this DACL and owner is not trusted, or
// nothing. `dacl` null means "no DACL" (everyone has full control). Every
// ACE is judged by ace_grant (so an unknown type counts as granting); the
// ACE flags are not consulted. Checked after the DACL: an owner who is
// not trusted, since an owner can rewrite the DACL at will.
std::optional<std::string> judge_security(const PACL dacl, PSID owner, const TrustedPrincipals& trusted);

}  // namespace zel::trust
