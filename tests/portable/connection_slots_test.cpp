#include "control/connection_slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zel {
namespace {

TEST(ConnectionSlotsTest, OneAccountHoldsAtMostThreeQuarters) {
  ConnectionSlots slots(128);
  EXPECT_EQ(slots.max_per_account(), 96u);
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(slots.take("S-7")) << i;
  EXPECT_FALSE(slots.take("S-7"));
  EXPECT_EQ(slots.held(), 96u);  // a refusal takes no place
  // Another account finds its quarter free, and more if the first gives back.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(slots.take("S-8")) << i;
  slots.give_back("S-7");
  EXPECT_TRUE(slots.take("S-7"));
  EXPECT_FALSE(slots.take("S-7"));
}

TEST(ConnectionSlotsTest, SmallCapsKeepAPlacePerAccount) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {2, 1}, {4, 3}, {8, 6}, {128, 96}};
  for (auto [max, share] : cases) EXPECT_EQ(ConnectionSlots(max).max_per_account(), share) << max;
}

TEST(ConnectionSlotsTest, AWaiterIsWokenOnceByTheFirstPlaceFreed) {
  ConnectionSlots slots(4);
  EXPECT_FALSE(slots.wait_for_free([](bool) { FAIL() << "not full: never kept"; }));
  ASSERT_TRUE(slots.take("S-1"));
  ASSERT_TRUE(slots.take("S-1"));
  ASSERT_TRUE(slots.take("S-1"));
  ASSERT_TRUE(slots.take("S-2"));
  int wakes = 0;
  std::optional<bool> freed;
  ASSERT_TRUE(slots.wait_for_free([&](bool f) {
    ++wakes;
    freed = f;
  }));
  slots.give_back("S-2");
  slots.give_back("S-1");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(freed, true);
  slots.give_back("S-9");  // never taken: nothing changes
  EXPECT_EQ(slots.held(), 2u);
}

TEST(ConnectionSlotsTest, ACancelledWaiterHearsFalse) {
  ConnectionSlots slots(1);
  ASSERT_TRUE(slots.take("S-1"));
  std::optional<bool> freed;
  ASSERT_TRUE(slots.wait_for_free([&](bool f) { freed = f; }));
  slots.cancel_wait();
  EXPECT_EQ(freed, false);
  freed.reset();
  slots.give_back("S-1");
  EXPECT_FALSE(freed.has_value());
}

// The host hears when connections start and stop overlapping, in the order
// the places were taken and given back; a refused place changes nothing.
TEST(ConnectionSlotsTest, TellsWhenConnectionsOverlap) {
  std::vector<bool> heard;
  ConnectionSlots slots(4, [&heard](bool overlapping) { heard.push_back(overlapping); });
  ASSERT_TRUE(slots.take("S-1"));
  EXPECT_TRUE(heard.empty());
  ASSERT_TRUE(slots.take("S-2"));
  ASSERT_TRUE(slots.take("S-2"));
  ASSERT_TRUE(slots.take("S-2"));
  EXPECT_FALSE(slots.take("S-2"));  // its share is three
  slots.give_back("S-2");
  slots.give_back("S-2");
  EXPECT_EQ(heard, (std::vector<bool>{true}));
  slots.give_back("S-1");
  slots.give_back("S-2");
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  ASSERT_TRUE(slots.take("S-3"));
  ASSERT_TRUE(slots.take("S-3"));
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace zel
