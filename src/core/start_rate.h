// How often one account may start a core: at most LIMIT "tarn-start"
// requests in any WINDOW. Start and stop are changes, always written to the
// log in full, so one client cycling them must not roll the log's history
// away. Thread-safe; the clock is the caller's, so that tests need not wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zel {

class StartRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t LIMIT = 20;
  static constexpr std::chrono::seconds WINDOW{60};

  // Counts a start of `account` and returns nothing, or, when the account
  // has made LIMIT in the last WINDOW, counts nothing and returns how long
  // until it may start again, in whole seconds rounded up (at least 1).
  std::optional<std::chrono::seconds> take(const std::string& account, Clock::time_point now = Clock::now());

 private:
  std::mutex lock_;
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> starts_;  // per account, the latest LIMIT
};

// "tarn-start: too many starts from this account; try again in {n} s".
std::string too_many_starts(std::chrono::seconds wait);

}  // namespace zel
