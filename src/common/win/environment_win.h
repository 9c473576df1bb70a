// Reading the process environment.
#pragma once

#include <optional>
#include <string>

namespace zel::win {

// The value of environment variable `name` when it is set and valid Unicode
// (no unpaired surrogates); an empty value counts as set.
std::optional<std::wstring> unicode_env(const wchar_t* name);

}  // namespace zel::win
