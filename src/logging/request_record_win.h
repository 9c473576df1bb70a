// The helper-log entries of one request that may change the system: its
// "requested by" entry and what it logs before it changes anything are held
// until the outcome is known. A request that changes something writes them
// all, and everything after, at once; one that ends having changed nothing
// (refused after validation: a second core, a core the checks refuse, a
// route the system does not have) writes them through the helper's
// RefusalLog, so a flood of valid requests cannot roll the log away.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/win/thread_win.h"
#include "logging/bounded_log.h"

namespace zel {

// The helper's bound of refused requests ("refused requests: {n} more in
// the last 10 s not logged"). Its summary is written by the thread
// "refusal-log", started with the first refusal, also when no request
// follows; the destructor ends that thread. Thread-safe.
class RefusalLog {
 public:
  RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Never fails: an entry that cannot be made is lost, as any other.
  void report(std::string entry) noexcept;
  void report(const std::vector<std::string>& entries) noexcept;

 private:
  void ensure_ticker();

  BoundedLog log_;
  std::mutex lock_;
  bool ticker_tried_ = false;  // under lock_
  win::OwnedThread ticker_;    // declared last: ended first
};

class RequestRecord {
 public:
  RequestRecord(RefusalLog& refusals, std::string requested_by);
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  // Nothing changed: what is held goes through the refusal bound.
  ~RequestRecord();

  // Before a change, held; after, written at once.
  void add(std::string entry);
  // Call before making (or logging) the first change: writes what is held.
  void changed();

 private:
  RefusalLog& refusals_;
  std::vector<std::string> held_;
  bool changed_ = false;
};

}  // namespace zel
