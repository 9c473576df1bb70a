#include "control/lane_gate.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(LaneGateTest, OneRunsOneWaitsTheRestAreTurnedAway) {
  LaneGate gate;
  auto first = gate.enter();
  auto second = gate.enter();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->queued());
  EXPECT_TRUE(second->queued());
  EXPECT_EQ(gate.enter(), nullptr);
  ASSERT_TRUE(gate.begin(*first));
  gate.end(*first);
  // The waiting one moves up; a new one waits behind it.
  auto third = gate.enter();
  ASSERT_TRUE(third);
  EXPECT_EQ(gate.enter(), nullptr);
  EXPECT_TRUE(gate.begin(*second));
  gate.end(*second);
  EXPECT_TRUE(gate.begin(*third));
  gate.end(*third);
  EXPECT_EQ(gate.occupied(), 0u);
}

TEST(LaneGateTest, AWaiterThatLeavesNeverBeginsAndFreesItsPlace) {
  LaneGate gate;
  auto running = gate.enter();
  auto waiting = gate.enter();
  ASSERT_TRUE(gate.begin(*running));
  EXPECT_TRUE(gate.abandon(*waiting));
  EXPECT_FALSE(gate.abandon(*waiting));  // once
  EXPECT_FALSE(gate.begin(*waiting));
  EXPECT_NE(gate.enter(), nullptr);  // its place is free
  // A running one cannot leave: it is waited for.
  EXPECT_FALSE(gate.abandon(*running));
  gate.end(*running);
  gate.end(*running);  // twice changes nothing
  EXPECT_EQ(gate.occupied(), 1u);
}

}  // namespace
}  // namespace zel
