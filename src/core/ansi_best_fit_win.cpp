/*
 * Converts one character twice with the ANSI code page, with best-fit mappings allowed and then
 * forbidden, and gives the first result when the two differ.
 */
#include "core/ansi_best_fit_win.h"

#include <windows.h>

namespace zel {

std::optional<std::string> system_best_fit(char32_t c) {
  if (GetACP() == CP_UTF8) return std::nullopt;
  wchar_t units[2];
  int length = 1;
  if (c > 0xFFFF) {
    // A surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
    units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    length = 2;
  } else {
    units[0] = static_cast<wchar_t>(c);
  }
  // Eight bytes hold one character of any ANSI code page, whatever the mapping.
  char plain[8];
  char exact[8];
  const int plain_length = WideCharToMultiByte(CP_ACP, 0, units, length, plain, sizeof plain, nullptr, nullptr);
  if (plain_length <= 0) return std::nullopt;
  const int exact_length =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, length, exact, sizeof exact, nullptr, nullptr);
  const std::string form(plain, static_cast<std::size_t>(plain_length));
  if (exact_length <= 0) return form;
  // Equal bytes mean an exact mapping or the default character both times.
  if (std::string(exact, static_cast<std::size_t>(exact_length)) == form) return std::nullopt;
  return form;
}

}  // namespace zel
