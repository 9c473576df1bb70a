// The events that leave the service unable to serve, also written to the
// Application log under the source {serviceName}, so that an operator finds
// them in the Event Viewer. The helper log stays the full record: callers
// log the same text there themselves.
//
// The texts live in the helper's message table (entry/helper_events.mc);
// `--install` registers the source with the helper's program file as its
// message file (entry/event_source_win.h).
#pragma once

#include <windows.h>

#include <string_view>

namespace zel {

// Message identifiers of entry/helper_events.mc (severity bits 0, so the
// viewer finds the text under the bare number).
enum class ServiceEvent : DWORD {
  pipe_loop_ended = 1,          // "pipe loop ended: {detail}"
  run_service_error = 2,        // "run_service error: {detail}"
  first_instance_retrying = 3,  // "pipe accept: first instance failed: {detail}; retrying"
  log_write_failed = 4,         // "log cannot be written: {detail}"
  routes_left = 5,              // "route-cleanup: routes left from before the start could not be removed: {detail}"
  brand_unreadable = 6,         // "{detail}", which is "brand sidecar cannot be read ({path}): {err}"
  app_id_mismatch = 7,          // "ipv6-guard: app id differs from the core's image: {detail}"
};

// Reports `event` with `detail` (UTF-8) as its one insertion string. Never
// fails the caller: a log that cannot be opened or written is skipped (the
// helper log has the line anyway).
void report_service_event(ServiceEvent event, std::string_view detail);
// The same under the source `source` (the service's name as the manager
// gave it, when the brand could not be read).
void report_service_event_as(std::string_view source, ServiceEvent event, std::string_view detail);

// The Event Log calls, which tests replace: under Wine they accept every
// event and store none. Production uses the defaults.
struct EventLogCalls {
  HANDLE(WINAPI* register_source)(LPCWSTR server, LPCWSTR source) = &RegisterEventSourceW;
  BOOL(WINAPI* report)
  (HANDLE log, WORD type, WORD category, DWORD event, PSID user, WORD count, DWORD data_size, LPCWSTR* strings,
   LPVOID data) = &ReportEventW;
  BOOL(WINAPI* deregister_source)(HANDLE log) = &DeregisterEventSource;
};
EventLogCalls& event_log_calls();

}  // namespace zel
