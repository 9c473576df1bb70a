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

// Why `path` is not trusted, or nothing: the error's message is the detail
// text. A descriptor that cannot be read gives "GetNamedSecurityInfo 失败
// rc={rc}" whichever call read it; the call that failed and its error are
// recorded beneath. Reads the descriptor by name: on a link, the link's own.
std::optional<Error> check_path_acl(const std::filesystem::path& path);

// The same judgement of the object `object` refers to, which needs
// READ_CONTROL: what was judged is what the handle holds, whatever its names
// become afterwards.
std::optional<Error> check_handle_acl(HANDLE object);

// A refusal `text` that carries `detail`: the detail's failed call and system
// error stay beneath it for the log; a judgement alone adds nothing beneath.
Error refusal_with(std::string text, Error detail);

}  // namespace zel
