/*
 * Counts places in total and per account under one mutex, with room for one stored callback.
 * take() does not check the total, so a caller goes through wait_for_free() first.
 */
#include "control/connection_slots.h"

#include <algorithm>
#include <utility>

namespace zel {

// The division rounds down: a max of 10 gives 7 per account, and a max of 1 gives 0, raised to 1.
ConnectionSlots::ConnectionSlots(std::size_t max, std::function<void(bool)> overlapping)
    : max_(max), per_account_(std::max<std::size_t>(1, max * 3 / 4)), overlapping_(std::move(overlapping)) {}

bool ConnectionSlots::take(const std::string& account) {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t& mine = by_account_[account];
  if (mine >= per_account_) return false;
  ++mine;
  if (++held_ == 2 && overlapping_) overlapping_(true);
  return true;
}

void ConnectionSlots::give_back(const std::string& account) {
  std::function<void(bool)> wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = by_account_.find(account);
    if (it == by_account_.end() || it->second == 0) return;  // never taken: nothing to give back
    if (--it->second == 0) by_account_.erase(it);
    if (--held_ == 1 && overlapping_) overlapping_(false);
    wake = std::exchange(waiter_, nullptr);
  }
  // Called after the lock is released, so that the callback may use this object again.
  if (wake) wake(true);
}

bool ConnectionSlots::wait_for_free(std::function<void(bool freed)> wake) {
  std::lock_guard<std::mutex> guard(lock_);
  if (held_ < max_) return false;
  waiter_ = std::move(wake);
  return true;
}

void ConnectionSlots::cancel_wait() {
  std::function<void(bool)> wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    wake = std::exchange(waiter_, nullptr);
  }
  if (wake) wake(false);
}

std::size_t ConnectionSlots::held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_;
}

}  // namespace zel
