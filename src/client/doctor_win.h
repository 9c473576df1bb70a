// `zel-tun-ctl doctor`: reads this machine's installation of the helper
// (never changes it) and prints one finding per check of doctor_checks.h.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "brand/brand_config.h"
#include "client/doctor_checks.h"

namespace zel {

// The system environment's key, which services take their environment from.
inline constexpr wchar_t SYSTEM_ENVIRONMENT_KEY[] = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A string value under `root\subkey` as stored (REG_EXPAND_SZ unexpanded);
// nothing when the key or value is missing or not a string.
std::optional<std::string> registry_string(HKEY root, const wchar_t* subkey, const wchar_t* name);

// Why a log folder with this descriptor is not as the helper makes it (a
// protected DACL that leaves changes to SYSTEM and Administrators), or
// nothing.
std::optional<std::string> log_folder_descriptor_problem(PSECURITY_DESCRIPTOR descriptor);

// Every check, in order, for the brand's service and `pipe` (waiting at
// most `timeout_ms` for its answer).
std::vector<Finding> run_doctor_checks(const BrandConfig& brand, const std::string& pipe, DWORD timeout_ms);

}  // namespace zel
