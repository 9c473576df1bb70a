// Whether a file or folder can be changed only by SYSTEM, Administrators and
// TrustedInstaller: the check of a path on disk, by the descriptor judgement
// of common/win/security_win.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/win/security_win.h"

namespace zel {

using win::judge_security;
using win::TrustedPrincipals;
using win::WRITE_RIGHTS_MASK;

// The detail text why `path` is not trusted, or nothing.
std::optional<std::string> check_path_acl(const std::filesystem::path& path);

}  // namespace zel
