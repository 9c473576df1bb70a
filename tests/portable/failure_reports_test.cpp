/*
 * Feeds the failure counter made-up time points, so an hour passes without waiting: losses add up
 * silently and come back as one sum when the interval is over.
 */
#include "rolling_log/failure_reports.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

using namespace std::chrono_literals;

TEST(FailureReportsTest, AtMostOneReportAnIntervalWithWhatWasLostSince) {
  FailureReports reports(1h);
  const auto t0 = FailureReports::Clock::time_point() + 24h;
  EXPECT_EQ(reports.failed(1, t0), 1u);
  EXPECT_EQ(reports.failed(1, t0 + 10min), std::nullopt);
  EXPECT_EQ(reports.failed(5, t0 + 59min), std::nullopt);
  // 1 + 5 + 0 lost since the report at t0 makes 6; the interval's end is inclusive.
  EXPECT_EQ(reports.failed(0, t0 + 60min), 6u);  // a retry that loses nothing still reports
  EXPECT_EQ(reports.failed(1, t0 + 61min), std::nullopt);
  reports.rearm();
  // The 1 held back at 61min plus these 2: rearm() opens the next report early but keeps the
  // count.
  EXPECT_EQ(reports.failed(2, t0 + 62min), 3u);
}

}  // namespace
}  // namespace zel
