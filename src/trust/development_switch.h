// The development switch: the environment variable ZEL_HELPER_DEV, which
// lets the helper launch a core and install itself from files and folders
// that non-administrators can change, and re-secure a log folder in place
// rather than move it aside. Only the exact value "1" opens anything; the
// helper reads it from its own environment, the client's doctor from the
// system environment, and both judge it by this rule.
#pragma once

#include <string_view>

namespace zel::trust {

inline constexpr std::string_view DEVELOPMENT_SWITCH = "ZEL_HELPER_DEV";
inline constexpr std::wstring_view DEVELOPMENT_SWITCH_W = L"ZEL_HELPER_DEV";

// Whether `value` turns the switch on.
constexpr bool development_switch_opens(std::string_view value) { return value == "1"; }

}  // namespace zel::trust
