// Whether a file or folder can be changed only by SYSTEM, Administrators and
// TrustedInstaller: the check of a path or an open handle, by the descriptor
// judgement of common/win/security_win.h.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/win/security_win.h"

namespace zel {

using win::judge_security;
using win::TrustedPrincipals;
using win::WRITE_RIGHTS_MASK;

// The detail text why `path` is not trusted, or nothing. Reads the
// descriptor by name: on a link, the link's own.
std::optional<std::string> check_path_acl(const std::filesystem::path& path);

// The same judgement of the object `object` refers to, which needs
// READ_CONTROL: what was judged is what the handle holds, whatever its names
// become afterwards.
std::optional<std::string> check_handle_acl(HANDLE object);

}  // namespace zel
