// The helper as a real service under Wine's Service Control Manager, in the
// service tests' own prefix (tests/windows/service_prefix.sh gives every
// service ZEL_HELPER_DEV=1 and the stand-in core). Each test installs the
// program from a folder with a space in its path, with a brand sidecar that
// renames the service, its pipe and its log folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <regex>

#include "client/pipe_client_win.h"
#include "common/win/handle_win.h"
#include "common/win/text_win.h"
#include "core/core_trust_win.h"
#include "process_util_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

using testing::file_eventually_contains;
using testing::ProcessResult;
using testing::read_file;
using testing::run_program;
using testing::write_file;

constexpr const char* kName = "ZelSvcTest";
constexpr const char* kPipeName = "zel-svc-test";
constexpr const char* kTag = "zel-svc-test";
const std::wstring kPipe = L"\\\\.\\pipe\\zel-svc-test";
// Wine gives services C:\users\Public as ProgramData.
const std::filesystem::path kLog = L"C:\\users\\Public\\zel-svc-test\\tun-helper.log";
const std::filesystem::path kFakeCoreScript = L"C:\\zel-fake-core\\script.txt";
constexpr const char* kPong = R"({"ok":true,"version":"0.1.0","capabilities":["tun-ipv6-guard-v1"]})";
const std::map<std::wstring, std::wstring> kDev = {{L"ZEL_HELPER_DEV", L"1"}};

win::UniqueServiceHandle open_manager() {
  return win::UniqueServiceHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

// The service, or an invalid handle with GetLastError() telling why.
win::UniqueServiceHandle open_service() {
  win::UniqueServiceHandle manager = open_manager();
  return win::UniqueServiceHandle(OpenServiceW(manager.get(), win::to_wide(kName).c_str(), SERVICE_ALL_ACCESS));
}

bool registered() {
  if (open_service()) return true;
  return GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

bool eventually(const std::function<bool()>& condition, DWORD timeout_ms = 15000) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(20);
  }
}

DWORD state() {
  win::UniqueServiceHandle service = open_service();
  SERVICE_STATUS status{};
  if (!service || !QueryServiceStatus(service.get(), &status)) return 0;
  return status.dwCurrentState;
}

bool reaches(DWORD wanted) {
  return eventually([wanted] { return state() == wanted; });
}

// Stops and deletes the service if it exists, and waits until it is gone.
void remove_service() {
  if (win::UniqueServiceHandle service = open_service()) {
    SERVICE_STATUS status{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    DeleteService(service.get());
  }
  EXPECT_TRUE(eventually([] { return !registered(); })) << "service still registered";
}

std::wstring registry_key() { return L"System\\CurrentControlSet\\Services\\" + win::to_wide(kName); }

std::wstring registry_text(const wchar_t* value) {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, registry_key().c_str(), value, RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS) {
    return L"<absent>";
  }
  return data;
}

DWORD registry_number(const wchar_t* value) {
  DWORD data = 0xFFFFFFFF;
  DWORD size = sizeof data;
  RegGetValueW(HKEY_LOCAL_MACHINE, registry_key().c_str(), value, RRF_RT_REG_DWORD, nullptr, &data, &size);
  return data;
}

std::string log_text() { return read_file(kLog); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_service();  // a leftover of an interrupted run
    std::error_code ignored;
    std::filesystem::remove_all(kLog.parent_path(), ignored);
    std::filesystem::remove(kFakeCoreScript, ignored);
    program_ = place_program(L"program files", kPipeName);
  }
  void TearDown() override { remove_service(); }

  // The helper and its sidecar in `folder` of the test's own.
  std::filesystem::path place_program(const std::wstring& folder, const std::string& pipe_name) {
    const std::filesystem::path dir = dir_ / folder;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(testing::bin_folder() / L"zel-tun-helper.exe", dir / L"zel-tun-helper.exe");
    write_file(dir / L"zel-tun-helper.brand.json", std::string(R"({"serviceName":")") + kName + R"(","pipeName":")" +
                                                       pipe_name + R"(","logTag":")" + kTag + R"("})");
    return dir / L"zel-tun-helper.exe";
  }

  ProcessResult helper(const wchar_t* mode, const std::map<std::wstring, std::wstring>& environment = kDev) {
    return run_program(program_, {mode}, environment);
  }

  void install_and_wait_running() {
    const ProcessResult installed = helper(L"--install");
    ASSERT_EQ(installed.exit_code, 0u) << installed.err;
    ASSERT_TRUE(reaches(SERVICE_RUNNING)) << "state " << state() << "\n" << log_text();
  }

  static void control(DWORD code, SERVICE_STATUS& status) {
    win::UniqueServiceHandle service = open_service();
    ASSERT_TRUE(service.valid());
    SetLastError(0);
    const BOOL sent = ControlService(service.get(), code, &status);
    last_control_error_ = sent ? NO_ERROR : GetLastError();
  }

  static DWORD last_control_error_;
  testing::TempDir dir_;
  std::filesystem::path program_;
};

DWORD ServiceTest::last_control_error_ = 0;

TEST_F(ServiceTest, InstallsFromAFolderWithASpaceAndServes) {
  const ProcessResult installed = helper(L"--install");
  EXPECT_EQ(installed.exit_code, 0u) << installed.err;
  EXPECT_EQ(installed.out, "[zel-tun-helper] installed service 'ZelSvcTest'\n");
  EXPECT_EQ(installed.err, "");

  EXPECT_EQ(registry_text(L"ImagePath"), L"\"" + program_.native() + L"\"");
  EXPECT_EQ(registry_number(L"Type"), 0x10u);
  EXPECT_EQ(registry_number(L"Start"), 2u);
  EXPECT_EQ(registry_number(L"ErrorControl"), 1u);
  EXPECT_EQ(registry_text(L"ObjectName"), L"LocalSystem");
  EXPECT_EQ(registry_text(L"DisplayName"), L"ZEL TUN Helper [zel-svc-test]");
  EXPECT_EQ(registry_text(L"Description"),
            win::to_wide("ZEL TUN 特权助手：以系统权限创建 Wintun 网卡、管理路由，供客户端经命名管道调用。"));

  ASSERT_TRUE(reaches(SERVICE_RUNNING)) << log_text();
  // Running is reported before the pipe exists.
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << log_text();
  auto pong = exchange_line(kPipe, R"({"cmd":"ping"})", 15000);
  ASSERT_TRUE(pong.ok()) << pong.error().long_form() << "\n" << log_text();
  EXPECT_EQ(*pong, kPong);
  EXPECT_NE(log_text().find("] service running\n"), std::string::npos) << log_text();
}

TEST_F(ServiceTest, UninstallStopsARunningServiceAndThenHasNothingToDo) {
  install_and_wait_running();
  const ProcessResult removed = helper(L"--uninstall");
  EXPECT_EQ(removed.exit_code, 0u) << removed.err;
  EXPECT_EQ(removed.out, "[zel-tun-helper] uninstalled service 'ZelSvcTest'\n");
  EXPECT_TRUE(eventually([] { return !registered(); })) << "registration kept";
  EXPECT_TRUE(file_eventually_contains(kLog, "] service stopped\n"));
  // Stopping cancels the pipe loop; that is no failure of it.
  EXPECT_EQ(log_text().find("pipe loop ended"), std::string::npos) << log_text();

  const ProcessResult again = helper(L"--uninstall");
  EXPECT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_EQ(again.out, "[zel-tun-helper] service 'ZelSvcTest' not installed (nothing to do)\n");
}

TEST_F(ServiceTest, RefusesAProgramNonAdministratorsCanChange) {
  // Under Wine every file is owned by the (non-administrator) Wine user.
  const auto detail = check_path_acl(program_);
  ASSERT_TRUE(detail.has_value());
  const ProcessResult refused = helper(L"--install", {{L"ZEL_HELPER_DEV", L""}});
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: refusing to install: " + win::to_utf8(program_.native()) +
                             " can be changed by non-administrators (" + *detail + ")\n");
  EXPECT_FALSE(registered());
}

TEST_F(ServiceTest, ASecondInstallFailsAndChangesNothing) {
  install_and_wait_running();
  program_ = place_program(L"another place", kPipeName);
  const ProcessResult second = helper(L"--install");
  EXPECT_EQ(second.exit_code, 1u);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err.rfind("Error: IO error in winapi call\n\nCaused by:\n    ", 0), 0u) << second.err;
  EXPECT_NE(second.err.find(" (os error 1073)\n"), std::string::npos) << second.err;
  EXPECT_EQ(registry_text(L"ImagePath"), L"\"" + (dir_ / L"program files" / L"zel-tun-helper.exe").native() + L"\"");
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceTest, StopEndsTheCoresTheServiceLaunched) {
  // The stand-in core runs until killed (it reads this script when the helper
  // launches it with only whitelisted options).
  write_file(kFakeCoreScript, "run\n");
  install_and_wait_running();
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << log_text();
  auto started = exchange_line(kPipe, R"({"cmd":"tarn-start","args":["--tun_mode"]})", 15000);
  ASSERT_TRUE(started.ok()) << started.error().long_form();
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(*started, pid, std::regex(R"("pid":(\d+))"))) << *started;
  win::UniqueHandle core(OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid[1])));

  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  EXPECT_EQ(last_control_error_, static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  ASSERT_TRUE(file_eventually_contains(kLog, "] service stopped\n"));
  const std::string log = log_text();
  const std::size_t exited = log.find("] service-stop: core exited pid=" + pid[1].str() + "\n");
  EXPECT_NE(exited, std::string::npos) << log;
  EXPECT_LT(exited, log.find("] service stopped\n")) << log;
  // Gone once the manager has seen SERVICE_STOPPED (no handle: gone before).
  if (core) {
    EXPECT_EQ(WaitForSingleObject(core.get(), 0), WAIT_OBJECT_0);
  }
}

TEST_F(ServiceTest, HonoursAStopSentRightAfterStart) {
  const ProcessResult installed = helper(L"--install");
  ASSERT_EQ(installed.exit_code, 0u) << installed.err;
  // No sleep between polls: the stop goes out the moment it is running.
  win::UniqueServiceHandle service = open_service();
  ASSERT_TRUE(service.valid());
  SERVICE_STATUS status{};
  const ULONGLONG end = GetTickCount64() + 15000;
  while (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_RUNNING &&
         GetTickCount64() < end) {
  }
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_TRUE(reaches(SERVICE_STOPPED)) << "state " << state();
  EXPECT_TRUE(file_eventually_contains(kLog, "] service stopped\n")) << log_text();
}

TEST_F(ServiceTest, ControlsOtherThanStopChangeNothing) {
  install_and_wait_running();
  // Wine's ControlService reports success for user-defined controls whatever
  // the handler answers (ERROR_CALL_NOT_IMPLEMENTED: see ControlHandlerTest).
  for (const DWORD code : {DWORD{128}, DWORD{255}, DWORD{SERVICE_CONTROL_INTERROGATE}}) {
    SERVICE_STATUS status{};
    control(code, status);
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING)) << "control " << code;
  }
  EXPECT_EQ(last_control_error_, static_cast<DWORD>(NO_ERROR)) << "interrogate";
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << log_text();
  auto pong = exchange_line(kPipe, R"({"cmd":"ping"})", 15000);
  EXPECT_TRUE(pong.ok()) << pong.error().long_form();
  EXPECT_EQ(log_text().find("service stopped"), std::string::npos) << log_text();
}

TEST_F(ServiceTest, KeepsRunningWithoutAPipeAndStillStops) {
  // A name the system refuses: the pipe cannot be created, and is tried
  // again and again.
  program_ = place_program(L"no pipe", std::string(300, 'x'));
  install_and_wait_running();
  ASSERT_TRUE(file_eventually_contains(kLog, "(os error 206); retrying\n")) << log_text();
  EXPECT_NE(log_text().find("] pipe accept: first instance failed: "), std::string::npos) << log_text();
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));

  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  EXPECT_TRUE(reaches(SERVICE_STOPPED));
  EXPECT_TRUE(file_eventually_contains(kLog, "] service stopped\n")) << log_text();
}

TEST_F(ServiceTest, WaitsOutAProgramThatHoldsThePipeName) {
  auto squatter = std::make_unique<testing::ChildProcess>(
      testing::bin_folder() / L"fake_core.exe", std::vector<std::wstring>{L"pipe:zel-svc-test", L"run"}, dir_.path());
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << "the squatter did not take the name";
  install_and_wait_running();
  ASSERT_TRUE(file_eventually_contains(kLog, "] pipe accept: first instance failed: ", 15000)) << log_text();
  EXPECT_NE(log_text().find("; retrying\n"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("] listening on "), std::string::npos) << log_text();

  squatter.reset();  // the program ends
  // Taken at the next try (pauses of 1, 2, 4, … s).
  std::string answer;
  EXPECT_TRUE(eventually(
      [&] {
        auto pong = exchange_line(kPipe, R"({"cmd":"ping"})", 1000);
        answer = pong ? *pong : pong.error().long_form();
        return answer == kPong;
      },
      45000))
      << answer << "\n"
      << log_text();
  EXPECT_NE(log_text().find("] listening on \\\\.\\pipe\\zel-svc-test\n"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace zel
