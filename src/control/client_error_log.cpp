#include "control/client_error_log.h"

namespace zel {

ClientErrorLog::ClientErrorLog(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

void ClientErrorLog::report(std::string_view message, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  close_window_if_over(now);
  if (holding_since_) {
    ++held_;
    return;
  }
  while (!written_.empty() && now - written_.front() >= WINDOW) written_.pop_front();
  if (written_.size() < LIMIT) {
    write("client error: " + std::string(message), now);
    return;
  }
  // Held back for a whole window, even as older entries age out of it: the
  // summary then covers one window and stays within the limit itself.
  holding_since_ = now;
  held_ = 1;
}

void ClientErrorLog::tick(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  close_window_if_over(now);
}

void ClientErrorLog::close_window_if_over(Clock::time_point now) {
  if (!holding_since_ || now - *holding_since_ < WINDOW) return;
  // Everything written before the window began is a window old by now.
  written_.clear();
  write("client error: " + std::to_string(held_) + " more in the last 10 s not logged", now);
  holding_since_.reset();
  held_ = 0;
}

void ClientErrorLog::write(std::string entry, Clock::time_point now) {
  written_.push_back(now);
  write_(entry);
}

}  // namespace zel
