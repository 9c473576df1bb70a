// Operating-system errors and text conversion at the Windows boundary.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zel::win {

// "{system message} (os error {code})". Read the code with GetLastError()
// right after the failing call, before anything else runs.
Error os_error(DWORD code);

// Shorthand for os_error(GetLastError()); call it first thing after a failure.
inline Error last_error() { return os_error(GetLastError()); }

// The value of environment variable `name` when it is set and valid Unicode
// (no unpaired surrogates); an empty value counts as set.
std::optional<std::wstring> unicode_env(const wchar_t* name);

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

}  // namespace zel::win
