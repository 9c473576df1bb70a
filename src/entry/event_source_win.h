// The Application log's source {serviceName}: registered by `--install`
// with the helper's program file as its message file, removed by
// `--uninstall`. Reporting is brand/service_event_win.h.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace zel {

// "SYSTEM\CurrentControlSet\Services\EventLog\Application\{service}" under
// HKEY_LOCAL_MACHINE.
std::wstring event_source_key(const std::string& service);

// Creates or updates the key: EventMessageFile (REG_EXPAND_SZ) `program`,
// TypesSupported (REG_DWORD) error, warning and information.
Status register_event_source(const std::string& service, const std::filesystem::path& program);

// Deletes the key; a missing key is no error.
Status remove_event_source(const std::string& service);

}  // namespace zel
