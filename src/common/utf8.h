// UTF-8 checks for text that arrives from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing Unicode White_Space characters (space, tab,
// CR, LF, NEL, NBSP, the U+2000 range, ...). `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// Decodes `bytes` as UTF-8, replacing each maximal invalid sequence with
// U+FFFD (the usual "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

// The code points of `text`, which must be valid UTF-8.
std::u32string utf8_code_points(std::string_view text);

// `text` (valid UTF-8) as one line of a log: CR and LF written as "\r" and
// "\n", every other control character (C0, DEL, C1) as "\xNN" per byte,
// and, when that is longer than `limit` bytes, cut at a character boundary
// within `limit` with "…" appended. For text from another program, so that
// it can neither start a line of its own nor fill the log.
std::string one_line(std::string_view text, std::size_t limit = 512);

// The fields of `text` separated by runs of Unicode White_Space. `text` must
// be valid UTF-8.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace zel
