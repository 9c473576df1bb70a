// "--install" and "--uninstall": registering this program file as the
// LocalSystem service, and removing that registration.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brand/brand_config_win.h"
#include "common/win/child_process_win.h"
#include "common/win/console_win.h"
#include "common/win/environment_win.h"
#include "common/win/handle_win.h"
#include "common/win/log_location_win.h"
#include "common/win/module_path_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "entry/event_source_win.h"
#include "entry/modes_win.h"
#include "entry/scm_error_win.h"
#include "entry/service_manager_calls_win.h"
#include "logging/log_line_win.h"
#include "rolling_log/log_folder_win.h"
#include "routes/route_command_win.h"
#include "trust/descriptor_trust_win.h"
#include "trust/development_switch_win.h"
#include "trust/folder_chain_win.h"
#include "trust/service_facts.h"
#include "trust/service_recovery.h"

namespace zel {

static_assert(EXPECTED_SERVICE_TYPE == SERVICE_WIN32_OWN_PROCESS && EXPECTED_START_TYPE == SERVICE_AUTO_START);

namespace {

constexpr DWORD INSTALL_MANAGER_RIGHTS = SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE;
constexpr DWORD NEW_SERVICE_RIGHTS = SERVICE_CHANGE_CONFIG | SERVICE_START;
constexpr DWORD UNINSTALL_MANAGER_RIGHTS = SC_MANAGER_CONNECT;
constexpr DWORD EXISTING_SERVICE_RIGHTS = DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS;
static_assert(INSTALL_MANAGER_RIGHTS == 0x0003 && NEW_SERVICE_RIGHTS == 0x0012 &&
              EXISTING_SERVICE_RIGHTS == 0x00010024);

constexpr const char* SERVICE_DESCRIPTION_TEXT =
    "ZEL TUN 特权助手：以系统权限创建 Wintun 网卡、管理路由，供客户端经命名管道调用。";

// How long uninstall waits for the stop sequence (at most about 3 s per
// core) before it leaves the routes alone.
constexpr ULONGLONG UNINSTALL_STOP_WAIT_MS = 30000;
constexpr DWORD UNINSTALL_POLL_MS = 100;

// True once the service reports SERVICE_STOPPED within the wait.
bool stopped_within_wait(SC_HANDLE service) {
  const ULONGLONG end = GetTickCount64() + UNINSTALL_STOP_WAIT_MS;
  for (;;) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(UNINSTALL_POLL_MS);
  }
}

// The stopped service's cores leave their split-default routes behind,
// pointing at a tunnel that is gone: removed once nothing can add them again.
void clean_routes_after_stop(SC_HANDLE service) {
  if (!stopped_within_wait(service)) {
    write_stdout("[zel-tun-helper] uninstall: the service did not stop within 30 s; route-cleanup not run\n");
    return;
  }
  const std::string line = sweep_entry("uninstall", sweep_split_default_routes(RouteCalls{}));
  log_line(line);
  write_stdout("[zel-tun-helper] " + line + "\n");
}

void remove_source_or_log(const std::string& name) {
  if (auto removed = remove_event_source(name); !removed) {
    log_line("uninstall: event source not removed: " + removed.error().long_form());
  }
}

}  // namespace

Status set_failure_actions(SC_HANDLE service, const ServiceManagerCalls& calls) {
  const RecoverySettings policy = recovery_policy();
  std::vector<SC_ACTION> actions;
  for (const RecoveryAction& a : policy.actions) actions.push_back({static_cast<SC_ACTION_TYPE>(a.type), a.delay_ms});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = policy.reset_period_s;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!calls.change_config2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return win::last_error("ChangeServiceConfig2W").prefixed("SERVICE_CONFIG_FAILURE_ACTIONS: ");
  }
  // Also when the service reports itself stopped with an error, not only
  // when its process dies.
  SERVICE_FAILURE_ACTIONS_FLAG flag{policy.on_non_crash_failures ? TRUE : FALSE};
  if (!calls.change_config2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    return win::last_error("ChangeServiceConfig2W").prefixed("SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: ");
  }
  return {};
}

// The service runs this file as SYSTEM, by name, at every boot: whoever can
// replace it, write its folder, or rename or replace a folder above it could
// run code as SYSTEM. Same judgements and switch as the core's.
Status refuse_untrusted(const std::filesystem::path& program, const InstallReadings& readings) {
  if (helper_development_mode()) return {};
  for (const std::filesystem::path& path : {program, program.parent_path()}) {
    if (auto detail = readings.path_acl(path)) {
      const std::string text = "refusing to install: " + win::to_utf8(path.native()) +
                               " can be changed by non-administrators (" + detail->message() + ")";
      return refusal_with(text, std::move(*detail));
    }
  }
  // The name the service manager will start, folder by folder as named: a
  // link on the way is refused, not followed.
  auto refusal = [&]() -> std::optional<trust::FolderRefusal> {
    auto trusted = trust::TrustedPrincipals::build();
    if (!trusted) return trust::FolderRefusal{program.parent_path(), std::move(trusted).error()};
    auto chain = readings.folder_chain(program.parent_path());
    if (!chain) return std::move(chain).error();
    return trust::judge_folder_chain(*chain, *trusted);
  }();
  if (refusal) {
    const std::string text = "refusing to install: " + win::to_utf8(refusal->folder.native()) +
                             " can be renamed or replaced by non-administrators (" + refusal->reason.message() + ")";
    return refusal_with(text, std::move(refusal->reason));
  }
  return {};
}

Status install_service() { return install_service(ServiceManagerCalls{}); }

Status install_service(const ServiceManagerCalls& calls) {
  // A sidecar that cannot be read would register another brand's service.
  if (const auto& loaded = brand_load(); !loaded) return loaded.error();
  const BrandConfig& brand = brand_config();
  win::UniqueServiceHandle manager(calls.open_manager(nullptr, nullptr, INSTALL_MANAGER_RIGHTS));
  if (!manager) return scm_error("OpenSCManagerW");
  auto program = win::executable_path();
  if (!program) return std::move(program).error();
  if (auto trusted = refuse_untrusted(*program); !trusted) return trusted;

  const std::wstring name = win::to_wide(brand.serviceName);
  const std::wstring display = win::to_wide(service_display_name(brand));
  // A path with a space unquoted would let Windows try "C:\Program.exe" first.
  const std::wstring binary = win::quote_argument(program->native());
  win::UniqueServiceHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(), NEW_SERVICE_RIGHTS,
                                                  EXPECTED_SERVICE_TYPE, EXPECTED_START_TYPE, SERVICE_ERROR_NORMAL,
                                                  binary.c_str(), nullptr, nullptr, nullptr,
                                                  nullptr /* LocalSystem, EXPECTED_ACCOUNT */, nullptr));
  if (!service) return scm_error("CreateServiceW");  // ERROR_SERVICE_EXISTS (1073) included: never replaced

  std::wstring text = win::to_wide(SERVICE_DESCRIPTION_TEXT);
  SERVICE_DESCRIPTIONW description{text.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description))
    return scm_error("ChangeServiceConfig2W");
  // Recovery and the event source help the operator; without them the
  // service still serves.
  if (auto recovery = set_failure_actions(service.get(), calls); !recovery) {
    log_line("install: failure actions not set: " + recovery.error().message());
  }
  if (auto source = register_event_source(brand.serviceName, *program); !source) {
    log_line("install: event source not registered: " + source.error().long_form());
  }

  // The log folder is made now, by an administrator, so that no user can
  // make it first; one that a user made already is moved aside. A folder
  // that cannot be made is made again at the service's first log entry.
  if (auto folder = prepare_log_folder(win::log_folder(brand.logTag)); folder && *folder) log_line(**folder);

  // Installed is installed: a service that will not start is for the log.
  if (!calls.start_service(service.get(), 0, nullptr)) {
    log_line("install: service created but start failed: " + win::last_error("StartServiceW").message());
  }
  write_stdout("[zel-tun-helper] installed service '" + brand.serviceName + "'\n");
  return {};
}

Status uninstall_service() { return uninstall_service(ServiceManagerCalls{}); }

Status uninstall_service(const ServiceManagerCalls& calls) {
  if (const auto& loaded = brand_load(); !loaded) return loaded.error();
  const std::string& name = brand_config().serviceName;
  win::UniqueServiceHandle manager(calls.open_manager(nullptr, nullptr, UNINSTALL_MANAGER_RIGHTS));
  if (!manager) return scm_error("OpenSCManagerW");
  const std::wstring wide_name = win::to_wide(name);
  win::UniqueServiceHandle service(OpenServiceW(manager.get(), wide_name.c_str(), EXISTING_SERVICE_RIGHTS));
  if (!service) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
      remove_source_or_log(name);  // a source left by an interrupted uninstall
      write_stdout("[zel-tun-helper] service '" + name + "' not installed (nothing to do)\n");
      return {};
    }
    return scm_error(code, "OpenServiceW");
  }
  // Whatever the stop answers (not running, already stopping), deletion
  // follows; the manager removes the registration once the service stopped.
  SERVICE_STATUS ignored{};
  (void)ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
  if (!DeleteService(service.get())) return scm_error("DeleteService");
  remove_source_or_log(name);
  write_stdout("[zel-tun-helper] uninstalled service '" + name + "'\n");
  clean_routes_after_stop(service.get());
  return {};
}

}  // namespace zel
