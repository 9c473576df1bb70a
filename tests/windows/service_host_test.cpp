// In-process checks of the service host: what the end-to-end service tests
// cannot reach under Wine or cannot see from outside.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "brand/brand_config_win.h"
#include "brand/service_recovery.h"
#include "client/pipe_client_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "entry/modes_win.h"
#include "entry/runtime_win.h"
#include "entry/service_control_win.h"
#include "entry/service_manager_calls_win.h"
#include "process_util_win.h"

namespace zel {
namespace {

TEST(RuntimeTest, CancellingThePipeLoopClosesTheListeningInstance) {
  // This process's brand has no sidecar: the default pipe name.
  const std::wstring pipe = win::to_wide(pipe_path());
  auto runtime = Runtime::start();
  ASSERT_TRUE(runtime.ok()) << runtime.error().long_form();
  (*runtime)->spawn_pipe_loop();
  ASSERT_TRUE(testing::wait_for_pipe(pipe, 10000));
  auto pong = exchange_line(pipe, R"({"cmd":"ping"})", 10000);
  ASSERT_TRUE(pong.ok()) << pong.error().long_form();

  (*runtime)->cancel_pipe_loop();
  // No instance is left for a client, not even one nobody would serve.
  win::UniqueFile client = testing::open_pipe(pipe);
  EXPECT_FALSE(client.valid()) << "a client could still connect";
}

// Wine's ControlService reports success whatever the handler answers, so
// the answers are checked here.
TEST(ControlHandlerTest, OnlyStopReachesTheStopChannel) {
  struct Case {
    DWORD control;
    DWORD answer;
    bool stops;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, false},  {128, ERROR_CALL_NOT_IMPLEMENTED, false},
      {255, ERROR_CALL_NOT_IMPLEMENTED, false},        {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {0x7FFFFFFF, ERROR_CALL_NOT_IMPLEMENTED, false}, {SERVICE_CONTROL_STOP, NO_ERROR, true},
  };
  for (const Case& c : cases) {
    StopChannel channel{win::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr))};
    ASSERT_TRUE(channel.stop.valid());
    EXPECT_EQ(control_handler(c.control, 0, nullptr, &channel), c.answer) << "control " << c.control;
    EXPECT_EQ(WaitForSingleObject(channel.stop.get(), 0) == WAIT_OBJECT_0, c.stops) << "control " << c.control;
  }
}

DWORD& requested_access() {
  static DWORD access = 0;
  return access;
}

SC_HANDLE WINAPI refuse_manager(LPCWSTR, LPCWSTR, DWORD access) {
  requested_access() = access;
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

// Wine runs every process as an administrator: the refusal a standard user
// gets on Windows comes from a stand-in for OpenSCManagerW.
TEST(ServiceInstallTest, AManagerThatRefusesIsTheError) {
  struct Case {
    Status (*operation)();
    DWORD access;
  };
  const Case cases[] = {{&install_service, 0x0003}, {&uninstall_service, 0x0001}};
  const ServiceManagerCalls saved = service_manager_calls();
  service_manager_calls().open_manager = &refuse_manager;
  for (const Case& c : cases) {
    const Status status = c.operation();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().long_form(),
              "IO error in winapi call\n\nCaused by:\n    " + win::os_error(ERROR_ACCESS_DENIED).message());
    EXPECT_EQ(requested_access(), c.access);
  }
  service_manager_calls() = saved;
}

// Wine keeps no failure actions (the flag's call even fails), so they are
// read back from the call that sets them.
struct RecordedConfig {
  std::vector<DWORD> levels;
  RecoverySettings settings;
  DWORD fail_level = 0;
};

RecordedConfig& recorded_config() {
  static RecordedConfig recorded;
  return recorded;
}

BOOL WINAPI record_config(SC_HANDLE, DWORD level, LPVOID info) {
  RecordedConfig& r = recorded_config();
  r.levels.push_back(level);
  if (level == r.fail_level) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    const auto* failure = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
    r.settings.reset_period_s = failure->dwResetPeriod;
    for (DWORD k = 0; k < failure->cActions; ++k) {
      r.settings.actions.push_back(
          {static_cast<std::uint32_t>(failure->lpsaActions[k].Type), failure->lpsaActions[k].Delay});
    }
    EXPECT_EQ(failure->lpRebootMsg, nullptr);
    EXPECT_EQ(failure->lpCommand, nullptr);
  } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
    r.settings.on_non_crash_failures =
        static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
  }
  return TRUE;
}

TEST(FailureActionsTest, RestartAfter5And30And60SecondsResetAfterADayAlsoOnAnErrorStop) {
  const ServiceManagerCalls saved = service_manager_calls();
  service_manager_calls().change_config2 = &record_config;
  recorded_config() = {};
  const Status set = set_failure_actions(nullptr);
  EXPECT_TRUE(set.ok()) << set.error().long_form();
  EXPECT_EQ(recorded_config().levels,
            (std::vector<DWORD>{SERVICE_CONFIG_FAILURE_ACTIONS, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG}));
  const RecoverySettings expected{
      86400, {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}}, true};
  EXPECT_EQ(recorded_config().settings, expected);
  EXPECT_EQ(recovery_difference(recorded_config().settings), std::nullopt);

  // Either level failing is the error, named by its level (install logs it).
  for (const DWORD level : {DWORD{SERVICE_CONFIG_FAILURE_ACTIONS}, DWORD{SERVICE_CONFIG_FAILURE_ACTIONS_FLAG}}) {
    recorded_config() = {};
    recorded_config().fail_level = level;
    const Status failed = set_failure_actions(nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              std::string(level == SERVICE_CONFIG_FAILURE_ACTIONS ? "SERVICE_CONFIG_FAILURE_ACTIONS: "
                                                                  : "SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: ") +
                  win::os_error(ERROR_NOT_SUPPORTED).message());
  }
  service_manager_calls() = saved;
}

}  // namespace
}  // namespace zel
