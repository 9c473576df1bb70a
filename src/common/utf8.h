// UTF-8 checks for text that arrives from outside.
#pragma once

#include <string_view>

namespace zel {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing Unicode White_Space characters (space, tab,
// CR, LF, NEL, NBSP, the U+2000 range, ...). `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace zel
