// The log as a terminal shows it: controls escaped, invalid UTF-8 replaced,
// and the same text whatever chunks the log arrives in.
#include <gtest/gtest.h>

#include <string>

#include "client/terminal_text.h"

namespace zel {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(TerminalTextTest, EscapesControlsAndReplacesInvalidBytes) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text\tand a tab\n", "plain text\tand a tab\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"line\r\n", "line\r\n"},               // a line end
      {"over\rwrite\n", "over\\x0dwrite\n"},  // a rewrite of the line
      {"end\r", "end\\x0d"},                  // CR as the last byte
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\u009b31m \\u0085"},  // C1: CSI, NEL
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"\xff", kFffd},
      {"\xe2\x82"
       "A",
       kFffd + "A"},                                        // one replacement for a cut sequence
      {"\xe2\x82", kFffd},                                  // cut by the end
      {"\xc0\xaf", kFffd + kFffd},                          // overlong
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_text(c.bytes), c.shown) << c.bytes;
}

TEST(TerminalTextTest, ChunksSplitAnywhereShowTheSameText) {
  const std::string bytes = "a\r\nb\xe4\xb8\xad\xf0\x9f\x98\x80\x1b[0m\xc2\x9b\xe2\x82x\r";
  const std::string whole = terminal_text(bytes);
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    TerminalText text;
    std::string shown = text.feed(bytes.substr(0, split));
    shown += text.feed(bytes.substr(split));
    shown += text.finish();
    EXPECT_EQ(shown, whole) << "split at " << split;
  }
  // One byte at a time holds back only what may still complete.
  TerminalText text;
  std::string shown;
  for (char c : bytes) shown += text.feed(std::string(1, c));
  EXPECT_EQ(shown + text.finish(), whole);
}

}  // namespace
}  // namespace zel
