// `zel-tun-ctl doctor`: reads this machine's installation of the helper
// (never changes it) and prints one finding per check of doctor_checks.h.
// The rules are the helper's own (trust/): who may change a file or rename
// a folder above it, where the core is, the log folder the helper trusts,
// the sidecar as read, the service as the manager holds it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "brand/brand_config.h"
#include "client/doctor_checks.h"
#include "trust/brand_sidecar.h"
#include "trust/core_location_win.h"

namespace zel {

// The doctor's verdicts on the core at `path` from the judgement tarn-start
// makes (trust::core_trust), for check_core.
PathVerdicts core_path_verdicts(const std::string& path, const CoreTrust& verdicts);

// The system environment's key, which services take their environment from.
inline constexpr wchar_t SYSTEM_ENVIRONMENT_KEY[] = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A string value under `root\subkey` as stored (REG_EXPAND_SZ unexpanded);
// nothing when the key or value is missing or not a string.
std::optional<std::string> registry_string(HKEY root, const wchar_t* subkey, const wchar_t* name);

// What the client read once at its start: its brand and the sidecar beside
// it (which doctor reuses when the helper is installed from the same
// folder).
struct ClientSetting {
  BrandConfig brand;
  SidecarRead sidecar;
  std::string pipe;  // the pipe's full path
  DWORD timeout_ms;  // how long to wait for the helper's answers
};

// Every check, in order, for the brand's service and its pipe.
std::vector<Finding> run_doctor_checks(const ClientSetting& setting);

// The split-default routes through the TUN range in `route print -4`.
Result<std::vector<RouteCandidate>> read_split_default_routes();

// Pids of the running processes whose file name is `file_name` (case
// ignored).
std::vector<DWORD> processes_named(const std::wstring& file_name);

}  // namespace zel
