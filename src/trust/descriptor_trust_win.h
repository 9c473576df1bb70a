// Whether a file or folder can be changed only by SYSTEM, Administrators and
// TrustedInstaller, for the helper (install, tarn-start) and the client
// (doctor, report) alike: the reading of an object's owner and DACL, by name
// or through an open handle, and its judgement by trust/security_judgement_win.h.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "trust/security_judgement_win.h"

namespace zel {

using trust::judge_security;
using trust::TrustedPrincipals;
using trust::WRITE_RIGHTS_MASK;

// An object's owner and DACL as read; both point into `owned`. A null
// `dacl` is an object without one.
struct DescriptorRead {
  win::UniqueLocal<PSECURITY_DESCRIPTOR> owned;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

// GetNamedSecurityInfoW on `path` (on a link, the link's own descriptor).
Result<DescriptorRead> read_path_descriptor(const std::filesystem::path& path);
// GetSecurityInfo on what `object` refers to; the handle needs READ_CONTROL.
Result<DescriptorRead> read_handle_descriptor(HANDLE object);
// The owner and DACL inside a descriptor held in memory (not owned).
Result<DescriptorRead> descriptor_parts(PSECURITY_DESCRIPTOR descriptor);

// The judgement of what was read: why it is not trusted, or nothing. Fails
// only when the trusted principals cannot be built.
Result<std::optional<std::string>> judge_descriptor(const DescriptorRead& read);

// Reading and judgement together; the error keeps the failing call and its
// code.
Result<std::optional<std::string>> path_trust(const std::filesystem::path& path);
Result<std::optional<std::string>> handle_trust(HANDLE object);

// The helper's judgement: why `path` (or the object `object` holds, which
// needs READ_CONTROL: what was judged is what the handle holds, whatever its
// names become afterwards) is not trusted, or nothing. The error's message
// is the detail text; a descriptor that cannot be read gives
// "GetNamedSecurityInfo 失败 rc={rc}" whichever call read it, the call and
// its error recorded beneath.
std::optional<Error> check_path_acl(const std::filesystem::path& path);
std::optional<Error> check_handle_acl(HANDLE object);

// A refusal `text` that carries `detail`: the detail's failed call and system
// error stay beneath it for the log; a judgement alone adds nothing beneath.
Error refusal_with(std::string text, Error detail);

}  // namespace zel
