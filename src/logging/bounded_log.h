// Bounds what one kind of entry can write to the helper log, so that a flood
// (misbehaving clients, valid requests that change nothing) cannot roll the
// record of changes out of the log's history: at most LIMIT entries in any
// WINDOW, the summaries included. The entries of one report are written
// together or held back together. Once the limit is reached, reports are held
// back for one window; the first report or tick after that window writes
// "{subject}: {n} more in the last 10 s not logged", {n} counting reports.
// Thread-safe; the clock is the caller's, so that tests need not wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zel {

class BoundedLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t LIMIT = 20;
  static constexpr std::chrono::seconds WINDOW{10};

  // `write` receives whole entries, under this object's lock, one at a time.
  BoundedLog(std::string subject, std::function<void(std::string_view)> write);

  // Writes `entries`, in order, unless the limit holds them back.
  void report(std::span<const std::string> entries, Clock::time_point now = Clock::now());
  void report(const std::string& entry, Clock::time_point now = Clock::now()) {
    report(std::span<const std::string>(&entry, 1), now);
  }
  // Writes the summary of a window that has ended; a no-op otherwise. Call
  // it now and then, so that a summary does not wait for the next report.
  void tick(Clock::time_point now = Clock::now());
  // Whether reports are being held back (a summary is due).
  bool holding() const;

 private:
  void close_window_if_over(Clock::time_point now);
  void write(std::string_view entry, Clock::time_point now);

  const std::string subject_;
  std::function<void(std::string_view)> write_;
  mutable std::mutex lock_;
  std::deque<Clock::time_point> written_;  // the latest, at most LIMIT
  std::optional<Clock::time_point> holding_since_;
  std::size_t held_ = 0;
};

}  // namespace zel
