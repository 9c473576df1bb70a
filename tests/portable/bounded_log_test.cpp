/*
 * Drives BoundedLog with made-up time points and a callback that collects what it writes, so
 * windows of ten seconds pass without waiting. run() plays a list of steps through a fresh log for
 * the table of cases; the other tests call report and tick themselves, to check grouped entries
 * and a steady flood.
 */
#include "logging/bounded_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = BoundedLog::Clock;

// Feeds reports and ticks at given offsets and returns what was written.
struct Step {
  // Counted from the start of the run, not from the step before.
  Clock::duration at;
  bool tick = false;  // else a report of "e"
  int times = 1;
};

std::vector<std::string> run(std::initializer_list<Step> steps) {
  std::vector<std::string> written;
  BoundedLog log("client error", [&](std::string_view entry) { written.emplace_back(entry); });
  const Clock::time_point start{};
  for (const Step& step : steps) {
    for (int i = 0; i < step.times; ++i) {
      if (step.tick) {
        log.tick(start + step.at);
      } else {
        log.report("client error: e", start + step.at);
      }
    }
  }
  return written;
}

std::vector<std::string> entries(int n) { return std::vector<std::string>(n, "client error: e"); }

// Takes the left side by value so that expected lists can be chained in the table below.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BoundedLogTest, WritesAtMostTwentyInAnyTenSeconds) {
  const std::string summary_5 = "client error: 5 more in the last 10 s not logged";
  struct Case {
    const char* what;
    std::vector<std::string> got;
    std::vector<std::string> want;
  };
  // In the first held case 20 of 25 reports pass and the summary counts the other 5. In the
  // whole-window case the hold begins at 9 s, so the 5 reports then and the 3 at 10 s make 8,
  // summed up at 19 s. In the sliding case the ten entries from 0 s have aged out by 11 s, so 10
  // of the 11 new reports pass, 30 in all.
  const Case cases[] = {
      {"below the limit, everything", run({{0s, false, 20}}), entries(20)},
      {"past it, held; nothing said before the window ends", run({{0s, false, 25}, {9s, true}}), entries(20)},
      {"the summary at the first tick after the window", run({{0s, false, 25}, {9s, true}, {10s, true}, {11s, true}}),
       entries(20) + std::vector{summary_5}},
      {"or at the next client error, which is then written", run({{0s, false, 25}, {12s, false}}),
       entries(20) + std::vector{summary_5} + entries(1)},
      // Slots freed as entries age do not let more through during the hold:
      // the summary then stays within the limit too.
      {"the hold lasts a whole window", run({{0s, false, 20}, {9s, false, 5}, {10s, false, 3}, {19s, true}}),
       entries(20) + std::vector<std::string>{"client error: 8 more in the last 10 s not logged"}},
      {"a sliding window, not fixed ones", run({{0s, false, 10}, {9s, false, 10}, {11s, false, 11}}), entries(30)},
      {"quiet clients leave no summary", run({{0s, false, 3}, {30s, true}}), entries(3)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(BoundedLogTest, TheEntriesOfOneReportAreWrittenOrHeldTogether) {
  std::vector<std::string> written;
  BoundedLog log("refused requests", [&](std::string_view entry) { written.emplace_back(entry); });
  const Clock::time_point start{};
  const std::vector<std::string> pair{"tarn-start: requested by", "tarn-start: refused"};
  for (int i = 0; i < 10; ++i) log.report(pair, start);
  log.report(pair, start + 1s);  // a 21st and 22nd entry: held, both
  EXPECT_EQ(written.size(), 20u);
  EXPECT_TRUE(log.holding());
  // The hold began at 1 s, so its ten seconds end exactly here.
  log.tick(start + 11s);
  ASSERT_EQ(written.size(), 21u);
  // The summary counts reports, not entries: the held pair is "1 more".
  EXPECT_EQ(written.back(), "refused requests: 1 more in the last 10 s not logged");
  EXPECT_FALSE(log.holding());
}

TEST(BoundedLogTest, NoTenSecondsHoldMoreThanTwentyEntries) {
  // A steady flood of 7 a second for a minute, ticks every second.
  std::vector<Clock::time_point> times;
  Clock::time_point now{};
  BoundedLog log("client error", [&](std::string_view) { times.push_back(now); });
  std::size_t reported = 0;
  for (int ms = 0; ms < 60'000; ms += 1000 / 7) {
    // The callback stamps entries with now, so it has to be set before report or tick can write.
    now = Clock::time_point{} + std::chrono::milliseconds(ms);
    log.report("client error: e", now);
    ++reported;
    // Reports are 142 ms apart, so exactly one in each second falls within its first 142 ms and is
    // followed by a tick.
    if (ms % 1000 < 1000 / 7) log.tick(now);
  }
  // Without more than 20 entries the loop below would have nothing to compare and would pass
  // unseen.
  ASSERT_GT(times.size(), 20u);
  // Entries i - 20 to i are 21 in number, so a gap of at least 10 s between the two ends means
  // that no shorter span holds more than 20.
  for (std::size_t i = 20; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 20], 10s) << i;
}

}  // namespace
}  // namespace zel
