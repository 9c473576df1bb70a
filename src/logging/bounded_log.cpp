#include "logging/bounded_log.h"

namespace zel {

BoundedLog::BoundedLog(std::string subject, std::function<void(std::string_view)> write)
    : subject_(std::move(subject)), write_(std::move(write)) {}

void BoundedLog::report(std::span<const std::string> entries, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  close_window_if_over(now);
  if (holding_since_) {
    ++held_;
    return;
  }
  while (!written_.empty() && now - written_.front() >= WINDOW) written_.pop_front();
  if (written_.size() + entries.size() <= LIMIT) {
    for (const std::string& entry : entries) write(entry, now);
    return;
  }
  // Held back for a whole window, even as older entries age out of it: the
  // summary then covers one window and stays within the limit itself.
  holding_since_ = now;
  held_ = 1;
}

void BoundedLog::tick(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  close_window_if_over(now);
}

bool BoundedLog::holding() const {
  std::lock_guard<std::mutex> guard(lock_);
  return holding_since_.has_value();
}

void BoundedLog::close_window_if_over(Clock::time_point now) {
  if (!holding_since_ || now - *holding_since_ < WINDOW) return;
  // Everything written before the window began is a window old by now.
  written_.clear();
  write(subject_ + ": " + std::to_string(held_) + " more in the last 10 s not logged", now);
  holding_since_.reset();
  held_ = 0;
}

void BoundedLog::write(std::string_view entry, Clock::time_point now) {
  written_.push_back(now);
  write_(entry);
}

}  // namespace zel
