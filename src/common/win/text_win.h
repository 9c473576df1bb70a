// UTF-8 <-> UTF-16 at the Windows boundary.
#pragma once

#include <string>
#include <string_view>

namespace zel::win {

// Invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

}  // namespace zel::win
