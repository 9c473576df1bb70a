#include "logging/request_record_win.h"

#include <windows.h>

#include "common/win/thread_win.h"
#include "logging/log_line_win.h"

namespace zel {

namespace {

constexpr DWORD kTickMs = 1000;

// Started with the first refusal; lives until the process ends.
void ensure_ticker() {
  static const bool started = win::start_named_thread(L"refusal-log", [] {
                                for (;;) {
                                  Sleep(kTickMs);
                                  refusal_log().tick();
                                }
                              }).ok();
  (void)started;
}

}  // namespace

BoundedLog& refusal_log() {
  // Never destroyed: threads that outlive main() still log.
  static BoundedLog& log = *new BoundedLog("refused requests", [](std::string_view entry) { log_line(entry); });
  return log;
}

void report_refused(std::string entry) {
  try {
    ensure_ticker();
    refusal_log().report(entry);
  } catch (...) {  // an entry that cannot be made is lost, as any other
  }
}

RequestRecord::RequestRecord(std::string requested_by) { held_.push_back(std::move(requested_by)); }

RequestRecord::~RequestRecord() {
  if (changed_) return;
  try {
    ensure_ticker();
    refusal_log().report(held_);
  } catch (...) {  // an entry that cannot be made is lost, as any other
  }
}

void RequestRecord::add(std::string entry) {
  if (changed_) {
    log_line(entry);
  } else {
    held_.push_back(std::move(entry));
  }
}

void RequestRecord::changed() {
  if (changed_) return;
  changed_ = true;
  for (const std::string& entry : held_) log_line(entry);
  held_.clear();
}

}  // namespace zel
