// The places of one server: at most `max` connections at once, and at most
// three quarters of them held by one logon session, so that one signed-in
// user cannot keep every other user out. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zel {

class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t max);

  std::size_t max() const { return max_; }
  // The most one session may hold: three quarters of max, at least one.
  std::size_t max_per_session() const { return per_session_; }

  // Takes a place for a connection of `session`; false when that session
  // holds its share already (the connection is to be refused). A place is
  // taken even when the server is full: the caller waits for a free place
  // before it accepts anyone.
  bool take(std::uint32_t session);
  // Gives back a place taken for `session`.
  void give_back(std::uint32_t session);

  // When every place is taken, keeps `wake` and returns true: it is called
  // once, from the thread that frees a place, or from cancel_wait. Returns
  // false (and drops `wake`) when a place is free. One waiter at a time.
  bool wait_for_free(std::function<void(bool freed)> wake);
  // Calls the waiting `wake` with false, if there is one.
  void cancel_wait();

  std::size_t held() const;

 private:
  const std::size_t max_;
  const std::size_t per_session_;
  mutable std::mutex lock_;
  std::size_t held_ = 0;
  std::map<std::uint32_t, std::size_t> by_session_;
  std::function<void(bool)> waiter_;
};

}  // namespace zel
