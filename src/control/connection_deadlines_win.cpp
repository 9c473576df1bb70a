/*
 * Keeps a set of pipe handles with cutoff times, each registered for the life of a Phase, and
 * cancels overdue I/O from whichever thread sweeps, under one mutex.
 */
#include "control/connection_deadlines_win.h"

namespace zel {

ConnectionDeadlines::Phase::Phase(ConnectionDeadlines& deadlines, HANDLE pipe, std::chrono::milliseconds timeout)
    : deadlines_(deadlines), entry_(std::make_shared<Entry>()) {
  entry_->pipe = pipe;
  entry_->deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard<std::mutex> guard(deadlines_.lock_);
  deadlines_.entries_.insert(entry_);
}

ConnectionDeadlines::Phase::~Phase() {
  std::lock_guard<std::mutex> guard(deadlines_.lock_);
  deadlines_.entries_.erase(entry_);
}

void ConnectionDeadlines::sweep(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& entry : entries_) {
    if (entry->deadline > now) continue;
    // Set before the cancel, so that whoever sees the aborted I/O finds expired() true already.
    entry->expired = true;
    CancelIoEx(entry->pipe, nullptr);
  }
}

}  // namespace zel
