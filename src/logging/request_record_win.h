// The helper-log entries of one request that may change the system: its
// "requested by" entry and what it logs before it changes anything are held
// until the outcome is known. A request that changes something writes them
// all, and everything after, at once; one that ends having changed nothing
// (refused after validation: a second core, a core the checks refuse, a
// route the system does not have) writes them through the process's
// BoundedLog, so a flood of valid requests cannot roll the log away.
#pragma once

#include <string>
#include <vector>

#include "logging/bounded_log.h"

namespace zel {

class RequestRecord {
 public:
  explicit RequestRecord(std::string requested_by);
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  // Nothing changed: what is held goes through the refusal bound.
  ~RequestRecord();

  // Before a change, held; after, written at once.
  void add(std::string entry);
  // Call before making (or logging) the first change: writes what is held.
  void changed();

 private:
  std::vector<std::string> held_;
  bool changed_ = false;
};

// One entry of a request refused before it was recorded, through the
// refusal bound.
void report_refused(std::string entry);

// The process's bound of refused requests; its summary is written by a
// thread of its own once a window ends, also when no request follows.
BoundedLog& refusal_log();

}  // namespace zel
