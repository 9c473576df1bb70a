#include "core/start_rate.h"

#include <algorithm>
#include <iterator>

namespace zel {

std::optional<std::chrono::seconds> StartRate::take(const std::string& account, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  // Accounts whose starts have all aged out are forgotten: the map holds
  // only those that started within the window.
  for (auto it = starts_.begin(); it != starts_.end();) {
    while (!it->second.empty() && now - it->second.front() >= WINDOW) it->second.pop_front();
    it = it->second.empty() ? starts_.erase(it) : std::next(it);
  }
  std::deque<Clock::time_point>& mine = starts_[account];
  if (mine.size() < LIMIT) {
    mine.push_back(now);
    return std::nullopt;
  }
  const auto left = mine.front() + WINDOW - now;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  return std::max(seconds, std::chrono::seconds(1));
}

std::string too_many_starts(std::chrono::seconds wait) {
  return "tarn-start: too many starts from this account; try again in " + std::to_string(wait.count()) + " s";
}

}  // namespace zel
