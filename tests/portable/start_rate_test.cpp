#include "core/start_rate.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

using namespace std::chrono_literals;

TEST(StartRateTest, TwentyStartsAMinutePerAccount) {
  StartRate rate;
  const auto t0 = StartRate::Clock::time_point() + 1h;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(rate.take("S-1", t0 + i * 1s), std::nullopt) << i;
  // The 21st waits for the first to age out: 60 s after it, 41 s from here.
  EXPECT_EQ(rate.take("S-1", t0 + 19s), 41s);
  EXPECT_EQ(rate.take("S-1", t0 + 59500ms), 1s);  // rounded up
  // Refusals are not counted: the first's place is free at 60 s.
  EXPECT_EQ(rate.take("S-1", t0 + 60s), std::nullopt);
  EXPECT_EQ(rate.take("S-1", t0 + 60s), 1s);
  // Another account has its own twenty.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(rate.take("S-2", t0 + 60s), std::nullopt) << i;
}

TEST(StartRateTest, TheRefusalText) {
  EXPECT_EQ(too_many_starts(41s), "tarn-start: too many starts from this account; try again in 41 s");
}

}  // namespace
}  // namespace zel
