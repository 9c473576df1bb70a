// The helper log's clock and entry format.
#include <gtest/gtest.h>

#include "rolling_log/log_entry.h"

namespace zel {
namespace {

// A FILETIME counts 100 ns steps from 1601, and kEpoch is 1970 on that scale. 10,000 steps make a
// millisecond. Times before 1970 give 0, where a bare unsigned subtraction would wrap to a huge
// number.
TEST(LogEntryTest, CutsTheSubMillisecondPart) {
  constexpr std::uint64_t kEpoch = 116'444'736'000'000'000;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {kEpoch + 5'678'000, 567},  // 0.5678 s: 567, not 568
      {kEpoch, 0},
      {kEpoch - 1, 0},  // before 1970
      {0, 0},
      {kEpoch + 17'000'000'000'000'000ull + 9'999, 1'700'000'000'000ull},
      {kEpoch + 12'345'678'901ull, 1'234'567},
  };
  for (const auto& [filetime, ms] : cases) EXPECT_EQ(unix_ms_from_filetime(filetime), ms) << filetime;
}

// Line breaks inside a message are not escaped, so one entry may span several lines.
TEST(LogEntryTest, WritesMessageUnchanged) {
  EXPECT_EQ(format_log_entry(567, "service running"), "[unix_ms=567] service running\n");
  EXPECT_EQ(format_log_entry(0, "two\nlines"), "[unix_ms=0] two\nlines\n");
  EXPECT_EQ(format_log_entry(1, "中文 ACL"), "[unix_ms=1] 中文 ACL\n");
}

}  // namespace
}  // namespace zel
