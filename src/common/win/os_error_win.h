// Operating-system errors at the Windows boundary.
#pragma once

#include <windows.h>

#include "common/error.h"

namespace zel::win {

// "{system message} (os error {code})". Read the code with GetLastError()
// right after the failing call, before anything else runs.
Error os_error(DWORD code);

// Shorthand for os_error(GetLastError()); call it first thing after a failure.
inline Error last_error() { return os_error(GetLastError()); }

}  // namespace zel::win
