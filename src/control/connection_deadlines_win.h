// The deadlines of one server's connections, in the phases that wait for the
// client (its request line, its taking the answer). sweep() cancels the I/O
// of those past theirs: one sweep a second for all, not a timer per
// connection, which would cost each connection more system calls than its
// request.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/duration_text.h"

namespace zel {

class ConnectionDeadlines {
 public:
  struct Entry {
    HANDLE pipe;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> expired{false};
  };

  // One phase of a connection under a deadline; the entry goes when the
  // phase ends, however it ends.
  class Phase {
   public:
    Phase(ConnectionDeadlines& deadlines, HANDLE pipe, std::chrono::milliseconds timeout);
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;
    ~Phase();
    // True once a sweep has cancelled this phase's I/O.
    bool expired() const { return entry_->expired; }

   private:
    ConnectionDeadlines& deadlines_;
    std::shared_ptr<Entry> entry_;
  };

  // Cancels the pending I/O of every expired connection. A read issued
  // after the cancel is caught by the next sweep: an entry stays until its
  // connection forgets it.
  void sweep(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex lock_;
  std::set<std::shared_ptr<Entry>> entries_;
};

}  // namespace zel
