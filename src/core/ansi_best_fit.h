// How the system's ANSI code page reads a character of the core's command
// line. A program that takes its arguments through GetCommandLineA (or a C
// runtime's `main`) sees each UTF-16 character converted with best-fit
// mappings, which turn look-alikes into ASCII: U+FF02 into '"', U+FF3C into
// '\'. The launch-argument gate asks this judgement for every character
// outside ASCII.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace zel {

// The ANSI bytes of `c` when the best-fit conversion gives other bytes than
// the exact one (WideCharToMultiByte with WC_NO_BEST_FIT_CHARS), or nothing:
// a character the code page holds exactly, and one it cannot hold at all
// (both conversions give the default character), is no best-fit character.
using BestFit = std::function<std::optional<std::string>(char32_t c)>;

// A code page without best-fit characters, such as UTF-8 (65001).
inline std::optional<std::string> no_best_fit(char32_t) { return std::nullopt; }

// A fixed table of best-fit characters, standing in for a code page in tests
// and fuzzing.
class BestFitTable {
 public:
  BestFitTable(std::initializer_list<std::pair<const char32_t, std::string>> entries) : entries_(entries) {}
  std::optional<std::string> operator()(char32_t c) const {
    const auto it = entries_.find(c);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<char32_t, std::string> entries_;
};

}  // namespace zel
