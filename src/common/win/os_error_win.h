// Operating-system errors at the Windows boundary.
#pragma once

#include <windows.h>

#include <string_view>

#include "common/error.h"

namespace zel::win {

// "{system message} (os error {code})", recording `call`, the function that
// failed, in the error (`Error::call`). Read the code with GetLastError()
// right after the failing call, before anything else runs.
Error os_error(DWORD code, std::string_view call = {});

// Shorthand for os_error(GetLastError(), call); call it first thing after a
// failure, naming the call that failed: last_error("CreateFileW").
inline Error last_error(std::string_view call = {}) {
  const DWORD code = GetLastError();
  return os_error(code, call);
}

}  // namespace zel::win
