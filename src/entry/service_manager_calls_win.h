// The Service Control Manager calls of install and uninstall that tests must
// be able to replace: under Wine every process is an administrator, so the
// manager never refuses there, and Wine keeps no failure actions, so they
// are read back from the call that sets them; and Wine's manager starts
// whatever it is given, so a start that fails is a stand-in too. Production
// uses the defaults; tests pass others to install_service and
// uninstall_service.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"
#include "trust/descriptor_trust_win.h"
#include "trust/folder_chain_win.h"

namespace zel {

struct ServiceManagerCalls {
  SC_HANDLE(WINAPI* open_manager)(LPCWSTR machine, LPCWSTR database, DWORD access) = &OpenSCManagerW;
  BOOL(WINAPI* change_config2)(SC_HANDLE service, DWORD level, LPVOID info) = &ChangeServiceConfig2W;
  BOOL(WINAPI* start_service)(SC_HANDLE service, DWORD argc, LPCWSTR* argv) = &StartServiceW;
};

// install_service and uninstall_service (entry/modes_win.h) through `calls`.
Status install_service(const ServiceManagerCalls& calls);
Status uninstall_service(const ServiceManagerCalls& calls);

// What --install reads to judge the program it registers: its file's and
// folder's ACLs and the folders above it. Under Wine every file reads back
// as the Wine user's, so tests judge descriptors of their own. Production
// uses the defaults.
struct InstallReadings {
  std::optional<Error> (*path_acl)(const std::filesystem::path& path) = &check_path_acl;
  Result<std::vector<trust::FolderReading>, trust::FolderRefusal> (*folder_chain)(const std::filesystem::path& folder) =
      &trust::read_folder_chain;
};

// Refuses a program (unless ZEL_HELPER_DEV is "1") whose file or folder
// non-administrators can change ("refusing to install: {path} can be
// changed by non-administrators ({detail})") or a folder above which they
// can rename or replace ("refusing to install: {folder} can be renamed or
// replaced by non-administrators ({detail})").
Status refuse_untrusted(const std::filesystem::path& program, const InstallReadings& readings = {});

// Sets the failure actions of trust/service_recovery.h on `service` (which
// needs SERVICE_CHANGE_CONFIG and SERVICE_START, restart actions included)
// through `calls.change_config2`: SERVICE_CONFIG_FAILURE_ACTIONS, then
// SERVICE_CONFIG_FAILURE_ACTIONS_FLAG. The error names the level that failed.
Status set_failure_actions(SC_HANDLE service, const ServiceManagerCalls& calls = {});

}  // namespace zel
