/*
 * Registers and removes a service's event source in the registry. Both operations build the key
 * path with event_source_key, so they reach the same key, and both turn a failing status into an
 * Error naming the call and the step.
 */
#include "entry/event_source_win.h"

#include <windows.h>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"

namespace zel {

namespace {

constexpr DWORD TYPES_SUPPORTED = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
// The three bits are 1, 2 and 4.
static_assert(TYPES_SUPPORTED == 7);

// Registry functions return their error code directly, so it is passed in rather than read from
// GetLastError.
Error registry_error(LSTATUS code, const char* call, const std::string& what) {
  return win::os_error(static_cast<DWORD>(code), call).prefixed(std::string(call) + ": ").context(what);
}

}  // namespace

std::wstring event_source_key(const std::string& service) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win::to_wide(service);
}

Status register_event_source(const std::string& service, const std::filesystem::path& program) {
  const std::wstring path = event_source_key(service);
  win::UniqueRegistryKey key;
  // Opens the key if it already exists, so registering again overwrites both values; a failure
  // further down leaves the key in place.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return registry_error(rc, "RegCreateKeyExW", "cannot create the event source " + service);
  const std::wstring& file = program.native();
  // The size is in bytes and includes the terminating null: a 10-character path gives 22.
  rc = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return registry_error(rc, "RegSetValueExW", "cannot set the event source's message file");
  const DWORD types = TYPES_SUPPORTED;
  rc = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (rc != ERROR_SUCCESS) return registry_error(rc, "RegSetValueExW", "cannot set the event source's types");
  return {};
}

Status remove_event_source(const std::string& service) {
  const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(service).c_str());
  // A missing key counts as success, so removal can be repeated.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return registry_error(rc, "RegDeleteKeyW", "cannot remove the event source " + service);
  }
  return {};
}

}  // namespace zel
