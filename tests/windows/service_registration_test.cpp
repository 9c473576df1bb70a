// Registering the helper's service in the test prefix's real manager: run
// with the service tests, one at a time, since a service of the default
// brand registered even for a moment makes every client in the prefix
// refuse the pipe of the process that serves it.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "brand/brand_config_win.h"
#include "common/win/handle_win.h"
#include "common/win/log_location_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "entry/modes_win.h"
#include "entry/service_manager_calls_win.h"
#include "process_util_win.h"
#include "scoped_env_win.h"
#include "temp_dir_win.h"
#include "trust/service_query_win.h"

namespace zel {
namespace {

BOOL WINAPI refuse_start(SC_HANDLE, DWORD, LPCWSTR*) {
  SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
  return FALSE;
}

// Wine's manager would run this test program as the service.
BOOL WINAPI start_nothing(SC_HANDLE, DWORD, LPCWSTR*) { return TRUE; }

BOOL WINAPI refuse_config2(SC_HANDLE, DWORD, LPVOID) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// What the manager holds of the brand's service: nothing, or the state of
// its registration.
std::optional<DWORD> registered_state() {
  win::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  EXPECT_TRUE(manager.valid()) << GetLastError();
  win::UniqueServiceHandle service(
      OpenServiceW(manager.get(), win::to_wide(brand_config().serviceName).c_str(), SERVICE_QUERY_STATUS));
  if (!service) return std::nullopt;
  SERVICE_STATUS status{};
  EXPECT_TRUE(QueryServiceStatus(service.get(), &status)) << GetLastError();
  return status.dwCurrentState;
}

// Installed is installed: a start that fails, or recovery that cannot be
// set, is logged and the service stays registered, stopped. The real
// manager of the test prefix keeps the registration until the uninstall.
TEST(ServiceInstallTest, WhatInstallOnlyLogsLeavesTheServiceRegistered) {
  struct Case {
    const char* name;
    ServiceManagerCalls calls;
    std::string line;
  };
  ServiceManagerCalls start_fails;
  start_fails.start_service = &refuse_start;
  ServiceManagerCalls recovery_fails;
  recovery_fails.start_service = &start_nothing;
  recovery_fails.change_config2 = &refuse_config2;
  const Case cases[] = {
      {"start fails", start_fails,
       "install: service created but start failed: " + win::os_error(ERROR_SERVICE_REQUEST_TIMEOUT).message()},
      {"recovery not set", recovery_fails,
       "install: failure actions not set: SERVICE_CONFIG_FAILURE_ACTIONS: " +
           win::os_error(ERROR_NOT_SUPPORTED).message()},
  };
  const testing::TempDir data;
  const testing::ScopedEnv program_data{L"ProgramData", data.path().c_str()};
  const testing::ScopedEnv dev{L"ZEL_HELPER_DEV", L"1"};
  // However the test ends, the prefix keeps no service of this program.
  struct Uninstall {
    ~Uninstall() { (void)uninstall_service(); }
  } uninstall;
  ASSERT_FALSE(registered_state().has_value()) << "a service of this brand is installed already";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status installed = install_service(c.calls);
    EXPECT_TRUE(installed.ok()) << installed.error().long_form();
    const std::string log = testing::read_file(win::log_folder(brand_config().logTag) / win::HELPER_LOG_NAME);
    EXPECT_NE(log.find("] " + c.line + "\n"), std::string::npos) << log;
    EXPECT_EQ(registered_state(), std::optional<DWORD>(SERVICE_STOPPED));
    {
      // Registered as the doctor expects it. (An open handle would keep a
      // deleted service registered.)
      auto query = ServiceQuery::open(brand_config().serviceName);
      ASSERT_TRUE(query.ok() && query->installed());
      auto config = query->config();
      ASSERT_TRUE(config.ok()) << config.error().long_form();
      EXPECT_EQ(registration_differences(*config), "") << config->binary_path;
    }

    const Status removed = uninstall_service();
    EXPECT_TRUE(removed.ok()) << removed.error().long_form();
    EXPECT_FALSE(registered_state().has_value());
  }
}

}  // namespace
}  // namespace zel
