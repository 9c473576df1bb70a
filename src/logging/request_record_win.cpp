#include "logging/request_record_win.h"

#include <windows.h>

#include "logging/log_line_win.h"

namespace zel {

namespace {

constexpr DWORD kTickMs = 1000;

}  // namespace

RefusalLog::RefusalLog() : log_("refused requests", [](std::string_view entry) { log_line(entry); }) {}

void RefusalLog::ensure_ticker() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ticker_tried_) return;
  ticker_tried_ = true;
  // A ticker that cannot start leaves summaries to the next report.
  auto started = win::OwnedThread::start(L"refusal-log", [this](HANDLE stop) {
    while (WaitForSingleObject(stop, kTickMs) == WAIT_TIMEOUT) log_.tick();
  });
  if (started) ticker_ = std::move(started).value();
}

void RefusalLog::report(std::string entry) noexcept {
  try {
    ensure_ticker();
    log_.report(entry);
  } catch (...) {  // an entry that cannot be made is lost, as any other
  }
}

void RefusalLog::report(const std::vector<std::string>& entries) noexcept {
  try {
    ensure_ticker();
    log_.report(entries);
  } catch (...) {  // an entry that cannot be made is lost, as any other
  }
}

RequestRecord::RequestRecord(RefusalLog& refusals, std::string requested_by) : refusals_(refusals) {
  held_.push_back(std::move(requested_by));
}

RequestRecord::~RequestRecord() {
  if (!changed_) refusals_.report(held_);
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
