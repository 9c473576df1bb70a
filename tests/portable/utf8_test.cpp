// UTF-8 validation and trimming of request lines.
#include <gtest/gtest.h>

#include "common/utf8.h"

namespace zel {
namespace {

TEST(Utf8Test, AcceptsOnlyStrictUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"中文 😀", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

TEST(Utf8Test, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"cmd\":\"ping\"}\r\n", "{\"cmd\":\"ping\"}"},
      {" \t x \n", "x"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},  // ideographic space, no-break space
      {"\xC2\x85x\xE2\x80\xA8", "x"},  // NEL, line separator
      {"中", "中"},
      {" \r\n", ""},
      {"a b", "a b"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_whitespace(text), trimmed);
}

}  // namespace
}  // namespace zel
