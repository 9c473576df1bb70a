// The places of one server: at most `max` connections at once, and at most
// three quarters of them held by one account (whatever number of logon
// sessions it has), so that one user cannot keep every other user out.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zel {

class ConnectionSlots {
 public:
  // `overlapping`, when given, is told true when a second place is taken
  // while one is held, and false when the places held fall back to one or
  // none: under this object's lock, so the calls come in the order the
  // counts changed. It must not call back into this object.
  explicit ConnectionSlots(std::size_t max, std::function<void(bool)> overlapping = {});

  std::size_t max() const { return max_; }
  // The most one account may hold: three quarters of max, at least one.
  std::size_t max_per_account() const { return per_account_; }

  // Takes a place for a connection of `account`; false when that account
  // holds its share already (the connection is to be refused). A place is
  // taken even when the server is full: the caller waits for a free place
  // before it serves anyone.
  bool take(const std::string& account);
  // Gives back a place taken for `account`.
  void give_back(const std::string& account);

  // When every place is taken, keeps `wake` and returns true: it is called
  // once, from the thread that frees a place, or from cancel_wait. Returns
  // false (and drops `wake`) when a place is free. One waiter at a time.
  bool wait_for_free(std::function<void(bool freed)> wake);
  // Calls the waiting `wake` with false, if there is one.
  void cancel_wait();

  std::size_t held() const;

 private:
  const std::size_t max_;
  const std::size_t per_account_;
  const std::function<void(bool)> overlapping_;
  mutable std::mutex lock_;
  std::size_t held_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_account_;
  std::function<void(bool)> waiter_;
};

}  // namespace zel
