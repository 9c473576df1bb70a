// Bounds what misbehaving clients can write to the helper log, so that a
// flood cannot roll the record of starts and stops out of the log's
// history: at most LIMIT "client error" entries in any WINDOW (the summaries
// below included). Once the limit is reached, entries are held back for one
// window; the first client error or tick after that window writes
// "client error: {n} more in the last 10 s not logged" instead of them.
// Everything else in the log is untouched. Thread-safe; the clock is the
// caller's, so that tests need not wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

class ClientErrorLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t LIMIT = 20;
  static constexpr std::chrono::seconds WINDOW{10};

  // `write` receives whole entries ("client error: …"); it is called under
  // this object's lock, one entry at a time.
  explicit ClientErrorLog(std::function<void(std::string_view)> write);

  // Writes "client error: {message}" unless the limit holds it back.
  void report(std::string_view message, Clock::time_point now = Clock::now());
  // Writes the summary of a window that has ended; a no-op otherwise. Call
  // it now and then, so that a summary does not wait for the next client
  // error.
  void tick(Clock::time_point now = Clock::now());

 private:
  void close_window_if_over(Clock::time_point now);
  void write(std::string entry, Clock::time_point now);

  std::function<void(std::string_view)> write_;
  std::mutex lock_;
  std::deque<Clock::time_point> written_;  // the latest, at most LIMIT
  std::optional<Clock::time_point> holding_since_;
  std::size_t held_ = 0;
};

}  // namespace zel
