// Which characters error messages show as \u{...} rather than as themselves.
#pragma once

namespace zel::json {

// True for grapheme extenders, controls, format characters, surrogates,
// private use, unassigned code points and separators other than U+0020 (Rust's
// Debug form of a str). The backslash forms such as \n and \" are the caller's.
bool shown_escaped(char32_t c);

}  // namespace zel::json
