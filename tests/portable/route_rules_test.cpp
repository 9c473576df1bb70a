// The route shape, the route-del checks and the reading of "route print -4".
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "routes/route_rules.h"

namespace zel {
namespace {

TEST(RouteRulesTest, RecognisesTunGateways) {
  const std::pair<const char*, bool> cases[] = {
      {"198.18.0.1", true},      {"198.19.255.254", true},
      {"198.18.00.1", true},     {"198.18.+0.+1", true},
      {"198.18.0.0", true},      {"198.20.0.1", false},
      {"198.17.255.255", false}, {"198.018.0.1", false},
      {"198.18.0.256", false},   {"198.18.0", false},
      {" 198.18.0.1", false},    {"198.18.0.1 ", false},
      {"198..18.1", false},      {"198.18.0.1:80", false},
      {"198.18.-0.1", false},    {"198.18.++0.1", false},
      {"198.18.+.1", false},     {"198.18.0.1.", false},
      {"10.0.0.1", false},       {"+198.18.0.1", false},
      {"198.18.0.0001", true},   {"", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(is_tun_gateway(text), accepted) << text;
}

TEST(RouteRulesTest, ChecksRouteDelFieldsInOrder) {
  struct Case {
    const char *dest, *mask, *gateway, *message;
  };
  const Case cases[] = {
      {"128.0.0.0", "128.0.0.0", "198.19.0.1", nullptr},
      {"0.0.0.0", "128.0.0.0", "198.18.0.1", nullptr},
      {"0.0.0.0/1", "x", "y", "dest must be 0.0.0.0 or 128.0.0.0, got '0.0.0.0/1'"},
      {"0.0.0.00", "128.0.0.0", "198.18.0.1", "dest must be 0.0.0.0 or 128.0.0.0, got '0.0.0.00'"},
      {" 0.0.0.0", "128.0.0.0", "198.18.0.1", "dest must be 0.0.0.0 or 128.0.0.0, got ' 0.0.0.0'"},
      {"", "", "", "dest must be 0.0.0.0 or 128.0.0.0, got ''"},
      {"0.0.0.0", "255.255.255.0", "198.18.0.1", "mask must be 128.0.0.0, got '255.255.255.0'"},
      {"0.0.0.0", "128.0.0.0", "198.17.255.255", "gateway not in TUN range 198.18.0.0/15: '198.17.255.255'"},
      {"0.0.0.0", "128.0.0.0", "", "gateway not in TUN range 198.18.0.0/15: ''"},
  };
  for (const Case& c : cases) {
    const Status status = validate_split_default(c.dest, c.mask, c.gateway);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << c.dest;
    } else {
      // This has to be an ASSERT, since the next line reads error(), which is only there to
      // compare when the status failed.
      ASSERT_FALSE(status.ok()) << c.dest;
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

TEST(RouteRulesTest, PicksSplitDefaultRowsInListingOrder) {
  const std::string listing =
      "===========================================================================\r\n"
      "IPv4 Route Table\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
      "          0.0.0.0          0.0.0.0       198.18.0.1      198.18.0.2      0\r\n"  // full default
      "        128.0.0.0        128.0.0.0       198.19.7.7               1\r\n"
      "          0.0.0.0        128.0.0.0      192.168.1.1    192.168.1.20     25\r\n"  // outside the range
      "          0.0.0.0        128.0.0.0       On-link        198.18.0.2      0\r\n"
      "          0.0.0.0        128.0.0.0       198.18.0.1\r\n"  // three fields only
      "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n"
      "\t0.0.0.0\xC2\xA0"
      "128.0.0.0 198.18.0.9 \xFF\xFE\n"  // Unicode spaces, invalid bytes after
      "\xFF"
      "0.0.0.0 128.0.0.0 198.18.0.3 x\n"                                             // U+FFFD glued to the destination
      "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0";  // no final line feed
  const std::vector<RouteCandidate> expected = {
      {"128.0.0.0", "128.0.0.0", "198.19.7.7"},
      {"0.0.0.0", "128.0.0.0", "198.18.0.1"},
      {"0.0.0.0", "128.0.0.0", "198.18.0.9"},
      {"0.0.0.0", "128.0.0.0", "198.18.0.1"},
  };
  EXPECT_EQ(parse_route_print(listing), expected);
  EXPECT_TRUE(parse_route_print("").empty());
}

// Line breaks at the ends are trimmed, but those inside the text are escaped: CR and LF become \r
// and \n, other controls \x and two hex digits. U+0085 is escaped byte by byte, as \xC2\x85. The
// status prints as a signed number, and empty output still leaves the colon and space.
TEST(RouteRulesTest, ReportsDeleteFailuresWithTrimmedLossyText) {
  EXPECT_EQ(route_delete_failure(1, "  The route deletion failed: Element not found.\r\n\r\n"),
            "route delete failed (status Some(1)): The route deletion failed: Element not found.");
  EXPECT_EQ(route_delete_failure(1, ""), "route delete failed (status Some(1)): ");
  EXPECT_EQ(route_delete_failure(-1073741819, "bad \xFF\n"),
            "route delete failed (status Some(-1073741819)): bad \xEF\xBF\xBD");
  // A forged entry stays on the failure's line.
  EXPECT_EQ(
      route_delete_failure(1, "x\r\n[unix_ms=1] tarn-start: spawned\tnb-core\x1B[2J\xC2\x85."),
      "route delete failed (status Some(1)): x\\r\\n[unix_ms=1] tarn-start: spawned\\x09nb-core\\x1B[2J\\xC2\\x85.");
}

TEST(OneLineTest, CutsAtACharacterBoundaryWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string line;
  };
  // The limit counts bytes of the escaped line, and the ellipsis comes on top of it. For "ab" and
  // a three-byte character, 2 + 3 = 5 exceeds 4, so the whole character goes. An escaped line feed
  // takes two bytes, so "ab\n" needs 4 and is cut at 3. The last row yields 512 letters plus the
  // ellipsis.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"ab\xE4\xB8\xAD", 4, "ab\u2026"},  // 中 would end past the limit
      {"ab\n", 3, "ab\u2026"},            // so would its escape
      {"ab\n", 4, "ab\\n"},
      {std::string(600, 'a'), 512, std::string(512, 'a') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line(c.text, c.limit), c.line) << c.text;
}

TEST(Utf8LossyTest, ReplacesMaximalInvalidSequences) {
  // Bytes that begin a valid sequence but are cut short share one replacement, as E2 82 does.
  // Where the second byte can't follow the first, each byte is replaced by itself: ED A0 80 gives
  // three and C0 AF two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain 中", "plain 中"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE2\x82"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text);
  // Runs of white space yield no empty pieces, at the ends or between words. The literal breaks
  // before "c" because c is a hex digit and would join the \x80 escape.
  EXPECT_EQ(split_unicode_whitespace(" a\t b\xE3\x80\x80"
                                     "c "),
            (std::vector<std::string_view>{"a", "b", "c"}));
}

}  // namespace
}  // namespace zel
