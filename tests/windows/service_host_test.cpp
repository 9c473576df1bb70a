// In-process checks of the service host: what the end-to-end service tests
// cannot reach under Wine or cannot see from outside.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "brand/brand_config_win.h"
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

TEST(RuntimeTest, AStopClosesTheListeningInstance) {
  // This process's brand has no sidecar: the default pipe name.
  const std::wstring pipe = win::to_wide(pipe_path());
  auto runtime = Runtime::start();
  ASSERT_TRUE(runtime.ok()) << runtime.error().long_form();
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread service([&] { (*runtime)->serve_pipe_until(stop.get()); });
  ASSERT_TRUE(testing::wait_for_pipe(pipe, 10000));
  auto pong = exchange_line(pipe, R"({"cmd":"ping"})", 10000);
  EXPECT_TRUE(pong.ok()) << pong.error().long_form();

  SetEvent(stop.get());
  service.join();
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

}  // namespace
}  // namespace zel
