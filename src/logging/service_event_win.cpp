#include "logging/service_event_win.h"

#include <string>

#include "brand/brand_config_win.h"
#include "common/win/text_win.h"

namespace zel {

EventLogCalls& event_log_calls() {
  static EventLogCalls calls;
  return calls;
}

namespace {

// An event source handle, closed through the same table that opened it.
class EventSource {
 public:
  explicit EventSource(const std::wstring& name) : handle_(event_log_calls().register_source(nullptr, name.c_str())) {}
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  ~EventSource() {
    if (handle_ != nullptr) event_log_calls().deregister_source(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

void report_service_event(ServiceEvent event, std::string_view detail) {
  report_service_event_as(brand_config().serviceName, event, detail);
}

void report_service_event_as(std::string_view source, ServiceEvent event, std::string_view detail) {
  // Opened per event: these are rare, and a handle kept open would outlive
  // an uninstall that removes the source.
  const EventSource log(win::to_wide(source));
  if (log.get() == nullptr) return;
  const std::wstring text = win::to_wide(detail);
  LPCWSTR strings[] = {text.c_str()};
  const bool warning = event == ServiceEvent::first_instance_retrying || event == ServiceEvent::app_id_mismatch;
  const WORD type = warning ? EVENTLOG_WARNING_TYPE : EVENTLOG_ERROR_TYPE;
  (void)event_log_calls().report(log.get(), type, 0, static_cast<DWORD>(event), nullptr, 1, 0, strings, nullptr);
}

}  // namespace zel
