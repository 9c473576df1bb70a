// How a log that fails is reported where an operator looks (the Application
// log): at most once per interval, each report with what was lost since the
// one before. A failure that comes and goes (a reader toggling a byte-range
// lock) then sends one report an hour, not one per lost entry. Not
// thread-safe: its owner's lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zel {

class FailureReports {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureReports(Clock::duration interval) : interval_(interval) {}

  // Counts `lost` (entries, bytes: the caller's unit) to a failure at `now`.
  // When a report is due (none yet, or the interval has passed since the
  // last), returns what was lost since the last report, this loss included,
  // and counts afresh; otherwise nothing.
  std::optional<std::uint64_t> failed(std::uint64_t lost, Clock::time_point now);
  // The next failure is reported at once (a new reporter that has heard of
  // nothing yet).
  void rearm() { last_.reset(); }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t unreported_ = 0;
};

}  // namespace zel
