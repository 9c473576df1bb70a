/*
 * Asks the Service Control Manager for one service's configuration, status and failure actions and
 * copies the answers into portable records. open() obtains the handles, and the readers then work
 * through the service handle. Answers of varying length go through query_sized, whose buffer also
 * holds the strings and arrays that the record at its start points to, so everything is copied out
 * before the buffer is destroyed.
 */
#include "trust/service_query_win.h"

#include <string_view>
#include <vector>

#include "common/win/os_error_win.h"
#include "common/win/text_win.h"

namespace zel {

namespace {

constexpr DWORD kManagerRights = SC_MANAGER_CONNECT;
constexpr DWORD kServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS;

// A buffer for the manager's two-call queries, aligned for the records in it.
using QueryBuffer = std::vector<std::uint64_t>;

// `call` names the query for the error.
template <class Query>
Result<QueryBuffer> query_sized(std::string_view call, const Query& query) {
  DWORD needed = 0;
  // This call only asks for the size and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
  // leaving the byte count in needed. Any other code is a real failure.
  if (!query(nullptr, 0, &needed)) {
    const DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) return win::os_error(code, call);
  }
  // The extra unit covers the remainder of the division: 20 bytes give 20 / 8 + 1 = 3 units, or 24
  // bytes. It also keeps the buffer from being empty when needed is 0.
  QueryBuffer buffer(needed / sizeof(std::uint64_t) + 1);
  const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  if (!query(reinterpret_cast<BYTE*>(buffer.data()), size, &needed)) return win::last_error(call);
  return buffer;
}

// A null pointer becomes empty text, so a string left out of the record needs no check by the
// callers.
std::string text_of(const wchar_t* text) { return text ? win::to_utf8(text) : std::string(); }

}  // namespace

Result<ServiceQuery> ServiceQuery::open(const std::string& name) {
  ServiceQuery query;
  query.manager_.reset(OpenSCManagerW(nullptr, nullptr, kManagerRights));
  if (!query.manager_) return win::last_error("OpenSCManagerW");
  const std::wstring wide = win::to_wide(name);
  query.service_.reset(OpenServiceW(query.manager_.get(), wide.c_str(), kServiceRights));
  if (!query.service_) {
    const DWORD code = GetLastError();
    if (code != ERROR_SERVICE_DOES_NOT_EXIST) return win::os_error(code, "OpenServiceW");
  }
  return query;
}

Result<ServiceConfig> ServiceQuery::config() const {
  const SC_HANDLE service = service_.get();
  auto buffer = query_sized("QueryServiceConfigW", [service](BYTE* data, DWORD size, DWORD* needed) {
    return QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size, needed);
  });
  if (!buffer) return std::move(buffer).error();
  const auto* record = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer->data());
  return ServiceConfig{text_of(record->lpBinaryPathName), record->dwServiceType, record->dwStartType,
                       text_of(record->lpServiceStartName)};
}

Result<ServiceState> ServiceQuery::state() const {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // This record has a fixed size, so a local struct and one call do without query_sized.
  if (!QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return win::last_error("QueryServiceStatusEx");
  }
  return ServiceState{status.dwCurrentState, status.dwProcessId};
}

Result<RecoverySettings> ServiceQuery::recovery() const {
  const SC_HANDLE service = service_.get();
  auto actions = query_sized("QueryServiceConfig2W", [service](BYTE* data, DWORD size, DWORD* needed) {
    return QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, data, size, needed);
  });
  if (!actions) return std::move(actions).error();
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(actions->data());
  RecoverySettings settings;
  settings.reset_period_s = failure->dwResetPeriod;
  // With no actions set, cActions is 0 and lpsaActions is not touched.
  for (DWORD k = 0; k < failure->cActions; ++k) {
    settings.actions.push_back(
        {static_cast<std::uint32_t>(failure->lpsaActions[k].Type), failure->lpsaActions[k].Delay});
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag), sizeof flag,
                            &needed)) {
    // Failing the whole reading keeps an unread flag from passing for one that is switched off.
    return win::last_error("QueryServiceConfig2W").prefixed("the flag for error stops: ");
  }
  settings.on_non_crash_failures = flag.fFailureActionsOnNonCrashFailures != FALSE;
  return settings;
}

}  // namespace zel
