/*
 * Losses add up between reports; a held-back call leaves `last_` alone, so repeated failures
 * cannot postpone the next report.
 */
#include "rolling_log/failure_reports.h"

namespace zel {

std::optional<std::uint64_t> FailureReports::failed(std::uint64_t lost, Clock::time_point now) {
  unreported_ += lost;
  if (last_ && now - *last_ < interval_) return std::nullopt;
  last_ = now;
  const std::uint64_t since = unreported_;
  unreported_ = 0;
  return since;
}

}  // namespace zel
