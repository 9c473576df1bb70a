/*
 * Builds the plain-text pieces of a report and hides user names in it, working on strings alone.
 * Redaction runs in two passes over the whole text: the first replaces profile folders found by
 * their place in a path, the second replaces the given names wherever they stand as separate
 * words. Both passes copy the text from left to right and compare without regard to case.
 */
#include "client/report_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace zel {

namespace {

// std::tolower is undefined for negative values, which a signed char holds for non-ASCII bytes;
// hence the cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal with three iterators reads as far into `b` as `a`
  // is long.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Letters, digits, '_', '-' and the bytes of non-ASCII characters continue
// a word.
bool word_byte(char c) {
  // With the name "ana", "ana.txt" has a match, while "anab" and "ana-pc" do not. Counting bytes
  // from 0x80 up keeps a name from matching just before an accented letter in UTF-8.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_' || c == '-';
}

bool separator(char c) { return c == '\\' || c == '/'; }

// Where the folder after "\Users\" ends: the next separator, quote, or
// character that cannot be in a path printed on one line.
std::size_t segment_end(std::string_view text, std::size_t from) {
  // A space does not end the folder, since names such as "Default User" contain one. In an
  // unquoted "C:\Users\ana not found" everything up to the line end is therefore taken as the
  // name.
  std::size_t end = from;
  while (end < text.size() && !separator(text[end]) && text[end] != '"' && text[end] != '\'' && text[end] != '\n' &&
         text[end] != '\r' && text[end] != '\t' && text[end] != ')' && text[end] != ',' && text[end] != ';') {
    ++end;
  }
  return end;
}

// A path inside JSON (doctor's findings, a logged request) doubles each
// backslash: a run of separators is one.
std::size_t separators_end(std::string_view text, std::size_t from) {
  while (from < text.size() && separator(text[from])) ++from;
  return from;
}

std::string redact_profiles(std::string_view text) {
  static constexpr std::array<std::string_view, 4> shared = {"Public", "Default", "Default User", "All Users"};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Seven bytes are needed: a separator, the five letters and another separator. In doubled form
    // the match begins at the second backslash before "Users"; the first was copied as ordinary
    // text.
    const bool at_users = separator(text[i]) && i + 7 <= text.size() &&
                          equal_ignoring_case(text.substr(i + 1, 5), "users") && separator(text[i + 6]);
    if (!at_users) {
      out += text[i++];
      continue;
    }
    const std::size_t from = separators_end(text, i + 6);
    const std::size_t end = segment_end(text, from);
    const std::string_view name = text.substr(from, end - from);
    out.append(text.substr(i, from - i));
    const bool keep = name.empty() || std::any_of(shared.begin(), shared.end(),
                                                  [&](std::string_view s) { return equal_ignoring_case(name, s); });
    out += keep ? std::string(name) : std::string("<user>");
    // Goes on at the character that ended the name, which is copied or examined like any other.
    i = end;
  }
  return out;
}

// `name` must not be empty, or a match would not advance `i`; the caller's length test sees to
// that.
std::string redact_name(std::string_view text, std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Word limits are judged in the source text, not in `out`, so an earlier replacement has no
    // influence on them.
    const bool starts_word = i == 0 || !word_byte(text[i - 1]);
    const std::size_t after = i + name.size();
    if (starts_word && after <= text.size() && equal_ignoring_case(text.substr(i, name.size()), name) &&
        (after == text.size() || !word_byte(text[after]))) {
      out += "<user>";
      i = after;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

// Fixed-width, zero-padded fields (month 3 becomes "03") make the names sort by time.
std::string report_file_name(const ReportTime& t) {
  char name[64];
  std::snprintf(name, sizeof name, "zel-tun-report-%04d%02d%02d-%02d%02d%02d.txt", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return name;
}

// The body "x" under the title "doctor" gives "== doctor ==", "x" and a blank line; an empty body
// leaves just the heading and the blank line.
std::string report_section(std::string_view title, std::string_view body) {
  std::string out = "== " + std::string(title) + " ==\n" + std::string(body);
  if (!body.empty() && body.back() != '\n') out += '\n';
  return out + "\n";
}

std::string redact_user_names(std::string_view text, const std::vector<std::string>& user_names) {
  std::string out = redact_profiles(text);
  for (const std::string& name : user_names) {
    if (name.size() >= 2) out = redact_name(out, name);
  }
  return out;
}

}  // namespace zel
