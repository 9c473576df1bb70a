// Which filters of other programs can override the IPv6 guard, and how each
// is named.
#include "guard/guard_conflicts.h"

#include <gtest/gtest.h>

#include "guard/wfp_values.h"

namespace zel {
namespace {

// kUnlisted stays out of the census below, so the weight of its sublayer cannot be looked up.
constexpr WfpKey kHigh{1}, kEqual{2}, kLow{3}, kUnlisted{4};

// Builds a census of one filter and three sublayers, above, at and below the guard's weight.
// kEqual takes the guard's own constant, so the tie holds if that constant changes.
GuardCensus census_with(FilterFact filter) {
  return {{{kHigh, 0xFFFF}, {kEqual, GUARD_SUBLAYER_WEIGHT}, {kLow, 0x8000}}, {std::move(filter)}};
}

// A conflict needs an enabled filter that clears the action right, an action that permits or may
// decide, and a sublayer not lighter than the guard's. An unknown weight counts as high enough.
TEST(GuardConflictsTest, OnlyAHardPermitOrDecidingCalloutAsHighAsTheGuardsSublayerConflicts) {
  constexpr auto hard = wfp::FILTER_FLAG_CLEAR_ACTION_RIGHT;
  constexpr std::uint32_t callout_terminating = 0x5003, callout_unknown = 0x4005, callout_inspection = 0x6004;
  struct Case {
    const char* what;
    WfpKey sublayer;
    std::uint32_t action;
    std::uint32_t flags;
    bool conflicts;
  };
  // Each row that expects no conflict differs from a conflicting one in a single property: weight,
  // flag or action.
  const Case cases[] = {
      {"hard permit above", kHigh, wfp::ACTION_PERMIT, hard, true},
      {"hard permit at the guard's weight", kEqual, wfp::ACTION_PERMIT, hard, true},
      {"hard permit in a sublayer the census did not list", kUnlisted, wfp::ACTION_PERMIT, hard, true},
      {"terminating callout, right cleared", kHigh, callout_terminating, hard, true},
      {"callout that may terminate, right cleared", kHigh, callout_unknown, hard, true},
      {"hard permit below", kLow, wfp::ACTION_PERMIT, hard, false},
      {"soft permit above", kHigh, wfp::ACTION_PERMIT, 0, false},
      {"disabled hard permit", kHigh, wfp::ACTION_PERMIT, hard | wfp::FILTER_FLAG_DISABLED, false},
      {"hard block", kHigh, wfp::ACTION_BLOCK, hard, false},
      {"inspecting callout", kHigh, callout_inspection, hard, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The census holds one filter, so the result has one entry or none.
    EXPECT_EQ(guard_conflicts(census_with({7, "f", std::nullopt, c.sublayer, c.action, c.flags})).size(),
              c.conflicts ? 1u : 0u);
  }
}

TEST(GuardConflictsTest, EachConflictIsNamedOnOneBoundedLine) {
  const GuardConflict permit{41, "Other VPN permit", "Other VPN", 0xFFFF, false, std::nullopt};
  EXPECT_EQ(conflict_text(permit),
            "filter 41 \"Other VPN permit\" of provider \"Other VPN\" (sublayer weight 65535) permits and clears the "
            "action right");
  // An empty provider and an absent weight are put in words, not left as empty quotes or a zero.
  const GuardConflict callout{42, "x", "", std::nullopt, true, std::nullopt};
  EXPECT_EQ(conflict_text(callout),
            "filter 42 \"x\" of no provider (sublayer weight unknown) hands the decision to a callout and clears "
            "the action right");
  // Another program's names can neither break the line nor fill it.
  const GuardConflict hostile{43, "a\nb" + std::string(200, 'n'), "p\x01\xff", 0xFFFF, false, std::nullopt};
  // The name alone is 203 bytes, so a line under 220 proves that it was cut.
  const std::string text = conflict_text(hostile);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"a\\nb"), std::string::npos) << text;
  // The control byte becomes the text \x01, and 0xFF, which is not valid UTF-8, becomes U+FFFD,
  // the bytes EF BF BD.
  EXPECT_NE(text.find("\"p\\x01\xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_LT(text.size(), 220u);
}

}  // namespace
}  // namespace zel
