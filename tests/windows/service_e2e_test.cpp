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
#include <thread>

#include "client/pipe_client_win.h"
#include "common/win/handle_win.h"
#include "common/win/text_win.h"
#include "pipe_squatter_win.h"
#include "process_util_win.h"
#include "routes/sweep_gate.h"
#include "temp_dir_win.h"
#include "trust/descriptor_trust_win.h"
#include "wire_texts.h"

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
// The stand-in route.exe's script folder, as every service sees it.
const std::filesystem::path kFakeRouteDir = L"C:\\zel-fake-route";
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

// The last status the service reported; all zero when there is none.
SERVICE_STATUS status_record() {
  win::UniqueServiceHandle service = open_service();
  SERVICE_STATUS status{};
  if (!service || !QueryServiceStatus(service.get(), &status)) return SERVICE_STATUS{};
  return status;
}

DWORD state() { return status_record().dwCurrentState; }

// The service's process id; 0 while it is stopped.
DWORD service_pid() {
  win::UniqueServiceHandle service = open_service();
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!service || !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                        sizeof status, &needed)) {
    return 0;
  }
  return status.dwProcessId;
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
    for (const wchar_t* file : {L"print.txt", L"calls.txt", L"pids.txt"}) {
      std::filesystem::remove(kFakeRouteDir / file, ignored);
    }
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

  // zel-tun-ctl beside the helper, so it reads the same sidecar.
  ProcessResult ctl(const std::vector<std::wstring>& args,
                    const std::map<std::wstring, std::wstring>& environment = {}) {
    const std::filesystem::path client = program_.parent_path() / L"zel-tun-ctl.exe";
    if (!std::filesystem::exists(client))
      std::filesystem::copy_file(testing::bin_folder() / L"zel-tun-ctl.exe", client);
    return run_program(client, args, environment);
  }

  ProcessResult helper(const wchar_t* mode, const std::map<std::wstring, std::wstring>& environment = kDev) {
    return run_program(program_, {mode}, environment);
  }

  void install_and_wait_running() {
    const ProcessResult installed = helper(L"--install");
    ASSERT_EQ(installed.exit_code, 0u) << installed.err;
    ASSERT_TRUE(reaches(SERVICE_RUNNING)) << "state " << state() << "\n" << log_text();
  }

  // Starts the stand-in core through the running service: its pid, or ""
  // with the failure recorded.
  std::string start_core() {
    if (!testing::wait_for_pipe(kPipe, 15000)) {
      ADD_FAILURE() << "no pipe\n" << log_text();
      return "";
    }
    // As a client does: a start while the service sweeps the routes left
    // from before is tried again a little later.
    Result<std::string> started = Error("not asked");
    const ULONGLONG end = GetTickCount64() + 15000;
    do {
      started = exchange_line(kPipe, R"({"cmd":"tarn-start","args":["--tun_mode"]})", 15000);
      if (!started || started->find(SWEEP_BUSY) == std::string::npos) break;
      Sleep(100);
    } while (GetTickCount64() < end);
    std::smatch pid;
    if (!started || !std::regex_search(*started, pid, std::regex(R"("pid":(\d+))"))) {
      ADD_FAILURE() << (started ? *started : started.error().long_form());
      return "";
    }
    return pid[1].str();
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
  // The installer's own ProgramData, apart from the service's.
  const std::filesystem::path installer_data = dir_ / L"installer data";
  const ProcessResult installed =
      run_program(program_, {L"--install"}, {{L"ZEL_HELPER_DEV", L"1"}, {L"ProgramData", installer_data.native()}});
  EXPECT_EQ(installed.exit_code, 0u) << installed.err;
  EXPECT_EQ(installed.out, "[zel-tun-helper] installed service 'ZelSvcTest'\n");
  EXPECT_EQ(installed.err, "");
  // The log folder exists before any user could make it.
  EXPECT_TRUE(std::filesystem::is_directory(installer_data / kTag));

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
  EXPECT_EQ(*pong, testing::PONG);
  EXPECT_NE(log_text().find("] service running\n"), std::string::npos) << log_text();
}

TEST_F(ServiceTest, UninstallStopsARunningServiceAndThenHasNothingToDo) {
  install_and_wait_running();
  const ProcessResult removed = helper(L"--uninstall");
  EXPECT_EQ(removed.exit_code, 0u) << removed.err;
  // The routes are swept once the service has stopped; this uninstall's
  // route.exe has no table (ZEL_FAKE_ROUTE_DIR is the services' only).
  EXPECT_EQ(removed.out,
            "[zel-tun-helper] uninstalled service 'ZelSvcTest'\n"
            "[zel-tun-helper] uninstall: route-cleanup removed=0\n");
  const DWORD after = state();  // gone, or stopped and about to go
  EXPECT_TRUE(after == 0 || after == SERVICE_STOPPED) << "uninstall returned while the service ran: " << after;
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
                             " can be changed by non-administrators (" + detail->message() + ")\n");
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
  const std::string pid = start_core();
  ASSERT_FALSE(pid.empty());
  win::UniqueHandle core(OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid)));

  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  EXPECT_EQ(last_control_error_, static_cast<DWORD>(NO_ERROR));
  // The core is looked at the moment STOPPED is first read, without a pause
  // between the reads: a core ended only after that report is seen alive.
  bool stopped = false;
  bool core_gone = false;
  for (const ULONGLONG end = GetTickCount64() + 20000; !stopped && GetTickCount64() < end;) {
    stopped = state() == SERVICE_STOPPED;
    if (stopped) core_gone = !core || WaitForSingleObject(core.get(), 0) == WAIT_OBJECT_0;
  }
  ASSERT_TRUE(stopped) << "state " << state();
  EXPECT_TRUE(core_gone) << "the core outlived the report of STOPPED";
  // A stop that was asked for is no failure: the manager's recovery stays out.
  EXPECT_EQ(status_record().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(status_record().dwServiceSpecificExitCode, 0u);
  ASSERT_TRUE(file_eventually_contains(kLog, "] service stopped\n"));
  const std::string log = log_text();
  const std::size_t exited = log.find("] service-stop: core exited pid=" + pid + "\n");
  EXPECT_NE(exited, std::string::npos) << log;
  EXPECT_LT(exited, log.find("] service stopped\n")) << log;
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
  // A name the system refuses: no waiting makes it a pipe, so the pipe loop
  // ends at once and says why; only a taken name is waited out.
  program_ = place_program(L"no pipe", std::string(300, 'x'));
  install_and_wait_running();
  ASSERT_TRUE(file_eventually_contains(kLog, "] pipe loop ended: ")) << log_text();
  EXPECT_NE(log_text().find("(os error 206)\n"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("retrying"), std::string::npos) << log_text();
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
  // The loop is started again after a pause, and ends again.
  EXPECT_TRUE(eventually([&] {
    const std::string log = log_text();
    const std::size_t first = log.find("] pipe loop ended: ");
    return first != std::string::npos && log.find("] pipe loop ended: ", first + 1) != std::string::npos;
  })) << log_text();

  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  EXPECT_TRUE(reaches(SERVICE_STOPPED));
  EXPECT_TRUE(file_eventually_contains(kLog, "] service stopped\n")) << log_text();
}

TEST_F(ServiceTest, ClientsTalkOnlyToTheServiceWhileItIsInstalled) {
  install_and_wait_running();
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << log_text();
  const ProcessResult served = ctl({L"ping"});
  EXPECT_EQ(served.exit_code, 0u) << served.err;
  EXPECT_EQ(served.out.rfind("ok\n  version: 0.1.0\n", 0), 0u) << served.out;

  // Stopped (an update, a restart): a program of the user's takes the name.
  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  // The service's instances are gone (under Wine they would not keep a
  // second server off the name).
  ASSERT_TRUE(eventually([] { return !WaitNamedPipeW(kPipe.c_str(), 1) && GetLastError() == ERROR_FILE_NOT_FOUND; }));
  // Its answer would pass for the helper's, version and all.
  testing::PipeSquatter squatter(kPipe, R"({"ok":true,"version":"6.6.6","pid":4,"ipv6_guard":true})"
                                        "\n");
  ASSERT_TRUE(squatter.valid());
  const std::string refused =
      "zel-tun-ctl: \\\\.\\pipe\\zel-svc-test is not served by the service ZelSvcTest (server pid " +
      std::to_string(GetCurrentProcessId()) + ")\n";
  // The pipe named by the sidecar, and the same pipe named on the command
  // line: the check holds on either way to it.
  for (const std::vector<std::wstring>& args : {std::vector<std::wstring>{L"status", L"812"},
                                                {L"ping"},
                                                {L"--json", L"ping"},
                                                {L"--pipe", L"zel-svc-test", L"ping"},
                                                {L"--pipe", kPipe, L"ping"}}) {
    const ProcessResult result = ctl(args);
    EXPECT_EQ(result.exit_code, 3u) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_EQ(result.err, refused) << args[0];
  }
  EXPECT_EQ(squatter.clients(), 5);
  // doctor and report reach the pipe too, behind the same fence: neither
  // takes the squatter's answer for the helper's.
  const ProcessResult doctor = ctl({L"doctor"});
  EXPECT_EQ(doctor.out.find("6.6.6"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("not served by the service"), std::string::npos) << doctor.out;
  const std::filesystem::path report = program_.parent_path() / L"report.txt";
  const ProcessResult reported = ctl({L"report", report.native()});
  EXPECT_EQ(reported.exit_code, 0u) << reported.err;
  const std::string report_text = read_file(report);
  EXPECT_EQ(report_text.find("6.6.6"), std::string::npos) << report_text;
  EXPECT_NE(report_text.find(" is not served by the service ZelSvcTest"), std::string::npos) << report_text;

  // Without the service installed the client is in development: whoever
  // serves the name answers.
  remove_service();
  const ProcessResult console = ctl({L"status", L"812"});
  EXPECT_EQ(console.exit_code, 0u) << console.err;
  EXPECT_NE(console.out.find("  pid: 4\n  ipv6 guard: on\n"), std::string::npos) << console.out;
}

// The system environment's key, which Wine's service manager read when the
// prefix started: a value changed here reaches doctor at once and the
// running service never.
constexpr wchar_t kSystemEnvironment[] = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Takes ZEL_HELPER_DEV out of the system environment while it lives.
class WithoutDevSwitch {
 public:
  WithoutDevSwitch() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSystemEnvironment, L"ZEL_HELPER_DEV"); }
  ~WithoutDevSwitch() {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSystemEnvironment, L"ZEL_HELPER_DEV", REG_SZ, L"1", 2 * sizeof(wchar_t));
  }
  WithoutDevSwitch(const WithoutDevSwitch&) = delete;
  WithoutDevSwitch& operator=(const WithoutDevSwitch&) = delete;
};

class DoctorTest : public ServiceTest {
 protected:
  // zel-tun-ctl doctor as an operator runs it beside the helper; it reads
  // the service's log folder (Wine gives services C:\users\Public) and the
  // stand-in route.exe's table.
  ProcessResult doctor(const std::vector<std::wstring>& options = {}) {
    std::vector<std::wstring> args = options;
    args.push_back(L"doctor");
    return ctl(args, {{L"ProgramData", L"C:\\users\\Public"}, {L"ZEL_FAKE_ROUTE_DIR", routes_.path().native()}});
  }

  // Each check's line by its name, in the order printed.
  static std::vector<std::pair<std::string, std::string>> by_check(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::smatch m;
    for (std::string rest = out; std::regex_search(rest, m, std::regex("^(ok|warn|fail) ([a-z-]+): ([^\n]*)\n"));
         rest = m.suffix()) {
      lines.emplace_back(m[2].str(), m[1].str() + ": " + m[3].str());
    }
    return lines;
  }

  testing::TempDir routes_;
};

const std::vector<std::string> kChecks = {
    "service-registered", "service-running", "pipe-server", "ping",   "helper-program",
    "core-program",       "dev-switch",      "log",         "routes", "recovery",
    "guard-conflicts"};

TEST_F(DoctorTest, AHealthyInstallFailsNoCheckWineCanPass) {
  install_and_wait_running();
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << log_text();
  WithoutDevSwitch production;
  const ProcessResult checked = doctor();
  EXPECT_EQ(checked.err, "");
  const auto lines = by_check(checked.out);
  ASSERT_EQ(lines.size(), kChecks.size()) << checked.out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const auto& [check, line] = lines[k];
    EXPECT_EQ(check, kChecks[k]);
    if (check == "helper-program" || check == "core-program") {
      // Wine reports every file as owned by the Wine user, no administrator
      // (the judgement on real descriptors: DoctorChecksTest, judge_security).
      EXPECT_NE(line.find("can be changed by non-administrators ("), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.rfind("fail", 0), std::string::npos) << line;
    }
  }
  EXPECT_NE(checked.out.find("ok service-running: ZelSvcTest is running as pid "), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("ok ping: the helper answers, version 0.1.0\n"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("ok dev-switch: "), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("ok routes: no split-default route"), std::string::npos) << checked.out;

  const ProcessResult json = doctor({L"--json"});
  EXPECT_EQ(json.exit_code, checked.exit_code);
  std::size_t objects = 0;
  for (std::size_t at = 0; (at = json.out.find("{\"check\":\"", at)) != std::string::npos; ++at) ++objects;
  EXPECT_EQ(objects, kChecks.size()) << json.out;
  EXPECT_NE(json.out.find(R"({"check":"ping","status":"ok","detail":"the helper answers, version 0.1.0"})"),
            std::string::npos)
      << json.out;
}

TEST_F(DoctorTest, NamesAStoppedServiceTheDevSwitchAndALeftoverRoute) {
  install_and_wait_running();
  write_file(routes_ / L"print.txt",
             "IPv4 Route Table\r\n"
             "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n"
             "        128.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n");
  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  ASSERT_TRUE(reaches(SERVICE_STOPPED));

  const ProcessResult checked = doctor();
  EXPECT_EQ(checked.exit_code, 1u) << checked.out;
  const auto lines = by_check(checked.out);
  ASSERT_EQ(lines.size(), kChecks.size()) << checked.out;
  EXPECT_EQ(lines[1].second,
            "fail: ZelSvcTest is stopped Fix: Start it with sc start ZelSvcTest as an administrator; if it stops "
            "again, read zel-tun-ctl logs.");
  EXPECT_EQ(lines[2].second.rfind("fail: cannot open \\\\.\\pipe\\zel-svc-test: ", 0), 0u) << lines[2].second;
  EXPECT_EQ(lines[6].second.rfind("fail: ZEL_HELPER_DEV=1 in the system environment: the helper launches a core", 0),
            0u)
      << lines[6].second;
  EXPECT_EQ(lines[8].second,
            "warn: split-default routes left by a core that is gone: 0.0.0.0 mask 128.0.0.0 via 198.18.0.1, "
            "128.0.0.0 mask 128.0.0.0 via 198.18.0.1 Fix: Run zel-tun-ctl route-cleanup.");
}

TEST_F(DoctorTest, LeftoverRoutesAreSkippedOnlyWhileTheHelpersOwnCoreRuns) {
  install_and_wait_running();
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << log_text();
  write_file(routes_ / L"print.txt", "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n");
  const auto routes_line = [&] {
    for (const auto& [check, line] : by_check(doctor().out)) {
      if (check == "routes") return line;
    }
    return std::string("no routes line");
  };
  // A program of the core's name that the helper did not launch.
  testing::ChildProcess stranger(testing::bin_folder() / L"fake_core.exe", {L"run"}, dir_.path());
  ASSERT_TRUE(stranger.started());
  EXPECT_EQ(routes_line().rfind("warn: split-default routes left by a core that is gone: ", 0), 0u);

  write_file(kFakeCoreScript, "run\n");
  ASSERT_FALSE(start_core().empty());
  EXPECT_EQ(routes_line(),
            "ok: the helper's core runs and routes through its tunnel: 0.0.0.0 mask 128.0.0.0 via 198.18.0.1");
}

class ReportTest : public DoctorTest {
 protected:
  // zel-tun-ctl report beside the helper, as an operator runs it.
  testing::ProcessResult report(const std::vector<std::wstring>& args) {
    std::vector<std::wstring> all{L"report"};
    all.insert(all.end(), args.begin(), args.end());
    return ctl(all, {{L"ProgramData", L"C:\\users\\Public"}, {L"ZEL_FAKE_ROUTE_DIR", routes_.path().native()}});
  }
  // The text of one section, up to the next.
  static std::string section(const std::string& text, const std::string& title) {
    const std::size_t begin = text.find("== " + title);
    if (begin == std::string::npos) return "<no section " + title + ">";
    const std::size_t body = text.find('\n', begin) + 1;
    const std::size_t end = text.find("\n== ", body);
    return text.substr(body, end == std::string::npos ? std::string::npos : end - body);
  }
};

// The Wine user's name, as the report sees it.
std::string user_name() {
  wchar_t user[257] = {};
  DWORD size = 257;
  GetUserNameW(user, &size);
  return win::to_utf8(user);
}

TEST_F(ReportTest, HoldsWhatSupportNeedsWithTheServiceRunningAndStopped) {
  install_and_wait_running();
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << log_text();
  write_file(routes_ / L"print.txt", "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n");
  const std::filesystem::path file = dir_ / L"report running.txt";
  const auto written = report({file.native()});
  ASSERT_EQ(written.exit_code, 0u) << written.err;
  EXPECT_EQ(written.out, win::to_utf8(file.native()) + "\n");
  const std::string text = read_file(file);
  EXPECT_EQ(text.rfind("zel-tun-ctl report\n\n== versions ==\nzel-tun-ctl 0.1.0\nhelper 0.1.0\n", 0), 0u) << text;
  EXPECT_NE(section(text, "Windows").find("version "), std::string::npos) << text;
  const std::string doctor = section(text, "doctor");
  EXPECT_NE(doctor.find(R"({"check":"ping","status":"ok","detail":"the helper answers, version 0.1.0"})"),
            std::string::npos)
      << doctor;
  const std::string service = section(text, "service");
  EXPECT_NE(service.find("name: ZelSvcTest\nbinary path: \""), std::string::npos) << service;
  EXPECT_NE(service.find("start type: 2 (automatic)\naccount: LocalSystem\n"), std::string::npos) << service;
  EXPECT_NE(service.find("failure actions: "), std::string::npos) << service;
  EXPECT_NE(service.find("state: running\nprocess id: " + std::to_string(service_pid()) + "\n"), std::string::npos)
      << service;
  const std::string sidecar = section(text, "brand sidecar");
  EXPECT_NE(sidecar.find("state: read\ntext:\n{\"serviceName\":\"ZelSvcTest\""), std::string::npos) << sidecar;
  EXPECT_NE(sidecar.find("in effect: serviceName ZelSvcTest, pipeName zel-svc-test, coreName nb-core.exe, logTag "
                         "zel-svc-test\n"),
            std::string::npos)
      << sidecar;
  EXPECT_EQ(section(text, "split-default routes"), "0.0.0.0 mask 128.0.0.0 via 198.18.0.1\n");
  EXPECT_NE(section(text, "helper log C:\\users\\Public\\zel-svc-test\\tun-helper.log (last 256 KiB)")
                .find("] service running\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("== core log C:\\users\\Public\\zel-svc-test\\nb-core-service.log (last 256 KiB)"),
            std::string::npos);

  // The program's path is under the Wine user's profile: the name is hidden,
  // unless asked not to.
  const std::string user = user_name();
  ASSERT_FALSE(user.empty());
  EXPECT_NE(text.find("\\<user>\\"), std::string::npos) << service;
  EXPECT_EQ(text.find("\\" + user + "\\"), std::string::npos) << text;
  const std::filesystem::path plain = dir_ / L"report plain.txt";
  ASSERT_EQ(report({L"--no-redact", plain.native()}).exit_code, 0u);
  EXPECT_NE(read_file(plain).find("\\" + user + "\\"), std::string::npos);

  // Never over a file: the first report stays as it was.
  const auto again = report({file.native()});
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err.rfind("zel-tun-ctl: cannot create the report " + win::to_utf8(file.native()) + "\n", 0), 0u)
      << again.err;
  EXPECT_EQ(read_file(file), text);

  // Stopped: still written, and says so.
  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  const auto stopped = report({});
  ASSERT_EQ(stopped.exit_code, 0u) << stopped.err;
  std::smatch name;
  const std::string path = stopped.out.substr(0, stopped.out.find('\n'));
  ASSERT_TRUE(std::regex_search(path, name, std::regex(R"(\\zel-tun-report-\d{8}-\d{6}\.txt$)"))) << stopped.out;
  const std::string down = read_file(win::to_wide(path));
  std::filesystem::remove(win::to_wide(path));
  EXPECT_NE(section(down, "versions").find("helper: no answer from \\\\.\\pipe\\zel-svc-test: "), std::string::npos)
      << down;
  EXPECT_NE(section(down, "service").find("state: stopped\nprocess id: 0\n"), std::string::npos) << down;
  EXPECT_NE(section(down, "doctor").find(R"({"check":"service-running","status":"fail")"), std::string::npos) << down;
  EXPECT_NE(down.find("] service stopped\n"), std::string::npos) << down;
}

TEST_F(ServiceTest, InstallRegistersTheEventSourceAndUninstallRemovesIt) {
  const std::wstring source = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZelSvcTest";
  install_and_wait_running();
  wchar_t file[1024] = {};
  DWORD size = sizeof file;
  DWORD type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, source.c_str(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                         &type, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(std::wstring(file), program_.native());
  DWORD types = 0;
  size = sizeof types;
  EXPECT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, source.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);  // error, warning, information

  const ProcessResult removed = helper(L"--uninstall");
  EXPECT_EQ(removed.exit_code, 0u) << removed.err;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, source.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  if (key != nullptr) RegCloseKey(key);
}

TEST_F(ServiceTest, UpgradesInPlaceByStopReplaceStart) {
  write_file(kFakeCoreScript, "run\n");
  install_and_wait_running();
  const std::string pid = start_core();
  ASSERT_FALSE(pid.empty());
  win::UniqueHandle core(OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid)));
  ASSERT_TRUE(core.valid());

  // The next release: another file (bytes past the image, which the loader
  // ignores, tell it apart).
  const std::filesystem::path release = dir_ / L"release 2" / L"zel-tun-helper.exe";
  std::filesystem::create_directories(release.parent_path());
  write_file(release, read_file(testing::bin_folder() / L"zel-tun-helper.exe") + std::string(4096, '\0'));
  const DWORD old_pid = service_pid();

  // The operator's guide: sc stop, replace the program, sc start.
  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  EXPECT_EQ(WaitForSingleObject(core.get(), 0), WAIT_OBJECT_0) << "the core outlived the stop";
  // The stopped service's process lets go of its file.
  ASSERT_TRUE(eventually([&] { return CopyFileW(release.c_str(), program_.c_str(), FALSE) != FALSE; }))
      << GetLastError();
  EXPECT_EQ(std::filesystem::file_size(program_), std::filesystem::file_size(release));
  const std::string image_path_before = win::to_utf8(registry_text(L"ImagePath"));
  win::UniqueServiceHandle service = open_service();
  ASSERT_TRUE(service.valid());
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000)) << log_text();
  auto pong = exchange_line(kPipe, R"({"cmd":"ping"})", 15000);
  ASSERT_TRUE(pong.ok()) << pong.error().long_form();
  EXPECT_EQ(*pong, testing::PONG);
  EXPECT_NE(service_pid(), old_pid) << "the old process still serves";
  EXPECT_EQ(win::to_utf8(registry_text(L"ImagePath")), image_path_before);
  const std::string log = log_text();
  EXPECT_LT(log.find("] service-stop: core exited pid=" + pid + "\n"), log.rfind("] service running\n")) << log;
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
        return answer == testing::PONG;
      },
      45000))
      << answer << "\n"
      << log_text();
  EXPECT_NE(log_text().find("] listening on \\\\.\\pipe\\zel-svc-test\n"), std::string::npos) << log_text();
}

// A core that ended with the service leaves its split-default routes
// pointing at a tunnel that is gone: the next start removes them beside the
// pipe, which serves from the start, and so does an uninstall once the
// service stopped.
TEST_F(ServiceTest, RoutesLeftBehindGoAtStartAndAtUninstall) {
  write_file(kFakeRouteDir / L"print.txt",
             "IPv4 Route Table\r\n"
             "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n"
             "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
             "        128.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n");
  install_and_wait_running();
  ASSERT_TRUE(file_eventually_contains(kLog, "] service-start: route-cleanup removed=2\n", 15000)) << log_text();
  const std::string log = log_text();
  const std::size_t first = log.find("] route-cleanup: deleted 0.0.0.0 mask 128.0.0.0 via 198.18.0.1\n");
  const std::size_t second = log.find("] route-cleanup: deleted 128.0.0.0 mask 128.0.0.0 via 198.18.0.1\n");
  const std::size_t summary = log.find("] service-start: route-cleanup removed=2\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_LT(first, second) << log;
  EXPECT_LT(second, summary) << log;
  EXPECT_NE(log.find("] listening on "), std::string::npos) << log;
  EXPECT_EQ(read_file(kFakeRouteDir / L"calls.txt").find("192.168.1.1"), std::string::npos);

  // The stand-in's table does not change: the uninstall finds both again,
  // also of a service that was stopped already.
  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  const ProcessResult removed = helper(L"--uninstall", {{L"ZEL_FAKE_ROUTE_DIR", kFakeRouteDir.native()}});
  EXPECT_EQ(removed.exit_code, 0u) << removed.err;
  EXPECT_EQ(removed.out,
            "[zel-tun-helper] uninstalled service 'ZelSvcTest'\n"
            "[zel-tun-helper] uninstall: route-cleanup removed=2\n");
}

// While the start's route sweep waits for a route.exe that does not end,
// the pipe serves (ping, and starts answered busy), and a stop is not kept
// waiting for the sweep: the service stops and its process ends after the
// grace it allows.
TEST_F(ServiceTest, AStopDuringTheStartsRouteSweepIsNotKeptWaiting) {
  struct Unhang {
    ~Unhang() {
      std::error_code ignored;
      std::filesystem::remove(kFakeRouteDir / L"hang-print.txt", ignored);
    }
  } unhang;
  write_file(kFakeRouteDir / L"hang-print.txt", "");
  install_and_wait_running();
  ASSERT_TRUE(eventually([] {
    return read_file(kFakeRouteDir / L"calls.txt").find("start print") != std::string::npos;
  })) << read_file(kFakeRouteDir / L"calls.txt");
  win::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, service_pid()));
  ASSERT_TRUE(process.valid()) << GetLastError();
  ASSERT_TRUE(testing::wait_for_pipe(kPipe, 15000));
  auto pong = exchange_line(kPipe, R"({"cmd":"ping"})", 5000);
  EXPECT_EQ(pong ? *pong : pong.error().long_form(), testing::PONG);
  auto start = exchange_line(kPipe, R"({"cmd":"tarn-start","args":["--tun_mode"]})", 5000);
  EXPECT_EQ(start ? *start : start.error().long_form(),
            R"({"ok":false,"error":"busy: the helper is removing routes left from before its start"})");

  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  // Well within the 30 s that route.exe is given.
  EXPECT_TRUE(reaches(SERVICE_STOPPED)) << "state " << state();
  EXPECT_EQ(status_record().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(WaitForSingleObject(process.get(), 15000), WAIT_OBJECT_0) << "the service's process outlived its grace";
  const std::string log = log_text();
  EXPECT_NE(log.find("] service stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("service-start: route-cleanup"), std::string::npos) << log;
}

// A sidecar a user holds open while the service starts: the service does
// not run as the default brand (another pipe, another log folder); after
// trying for 10 s it ends with a failure of its own, so that the recovery
// tries again, and says why in the default brand's log.
TEST_F(ServiceTest, ASidecarThatCannotBeReadEndsTheStartWithAFailure) {
  install_and_wait_running();
  SERVICE_STATUS status{};
  control(SERVICE_CONTROL_STOP, status);
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  const auto sidecar = program_.parent_path() / L"zel-tun-helper.brand.json";
  win::UniqueFile holder;
  ASSERT_TRUE(eventually([&] {
    holder.reset(CreateFileW(sidecar.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return holder.valid();
  }));
  const std::filesystem::path default_log = L"C:\\users\\Public\\nimbrook\\tun-helper.log";
  std::error_code ignored;
  std::filesystem::remove(default_log, ignored);
  win::UniqueServiceHandle service = open_service();
  ASSERT_TRUE(service.valid());
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  EXPECT_FALSE(testing::wait_for_pipe(L"\\\\.\\pipe\\com.nimbrook.tun-helper", 3000)) << "served as the default brand";
  ASSERT_TRUE(eventually([] { return state() == SERVICE_STOPPED; }, 30000)) << "state " << state();
  const SERVICE_STATUS ended = status_record();
  EXPECT_EQ(ended.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(ended.dwServiceSpecificExitCode, 3u) << "the brand sidecar could not be read";
  const std::string log = read_file(default_log);
  EXPECT_NE(log.find("] run_service error: brand sidecar cannot be read (" + win::to_utf8(sidecar.native()) + "): "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" unreadable: "), std::string::npos) << log;
  // Let go, the next start is the brand's again.
  holder.reset();
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  EXPECT_TRUE(file_eventually_contains(kLog, "] brand sidecar: " + win::to_utf8(sidecar.native()) + " read\n", 15000))
      << log_text();
}

// The console modes say the same and change nothing.
TEST_F(ServiceTest, ConsoleModesRefuseASidecarThatCannotBeRead) {
  const auto sidecar = program_.parent_path() / L"zel-tun-helper.brand.json";
  win::UniqueFile holder(CreateFileW(sidecar.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.valid());
  // Side by side: each waits the 10 s out.
  const wchar_t* modes[] = {L"--install", L"--uninstall", L"--run-console"};
  ProcessResult results[3];
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) runs.emplace_back([&, i] { results[i] = helper(modes[i]); });
  for (std::thread& run : runs) run.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].exit_code, 1u) << win::to_utf8(modes[i]);
    EXPECT_EQ(results[i].err.rfind("Error: brand sidecar cannot be read (" + win::to_utf8(sidecar.native()) + "): ", 0),
              0u)
        << win::to_utf8(modes[i]) << ": " << results[i].err;
    EXPECT_EQ(results[i].out, "") << win::to_utf8(modes[i]);
  }
  EXPECT_FALSE(registered()) << "installed as another brand";
}

// Wine stores no failure actions (the installer's are read back in
// FailureActionsTest): what the manager acts on is the status the service
// leaves, which a service that ends by an error reports as a failure.
TEST_F(ServiceTest, AServiceThatEndsByAnErrorReportsAFailure) {
  const std::filesystem::path failing = program_.parent_path() / L"failing_service.exe";
  std::filesystem::copy_file(testing::bin_folder() / L"failing_service.exe", failing);
  const ProcessResult installed = run_program(failing, {L"--install"}, kDev);
  ASSERT_EQ(installed.exit_code, 0u) << installed.err;
  ASSERT_TRUE(file_eventually_contains(kLog, "] run_service error: ", 15000)) << log_text();
  ASSERT_TRUE(reaches(SERVICE_STOPPED)) << "state " << state();
  const SERVICE_STATUS status = status_record();
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 2u) << "the runtime could not be built";
  EXPECT_NE(log_text().find("] run_service error: cannot build the runtime: stand-in refuses\n"), std::string::npos)
      << log_text();
}

// The operator's scripts, run by Wine's cmd against its service manager:
// each exits 0 only in the state it promises, else non-zero with one line.
class DeployScriptTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    copy_scripts(program_.parent_path());
    std::filesystem::copy_file(testing::bin_folder() / L"zel-tun-ctl.exe", program_.parent_path() / L"zel-tun-ctl.exe");
  }

  static void copy_scripts(const std::filesystem::path& folder) {
    std::wstring deploy = win::to_wide(ZEL_DEPLOY_DIR);
    for (wchar_t& c : deploy) c = c == L'/' ? L'\\' : c;
    if (!deploy.empty() && deploy[0] == L'\\') deploy.insert(0, L"Z:");
    for (const wchar_t* script : {L"install.cmd", L"upgrade.cmd", L"uninstall.cmd"}) {
      std::filesystem::copy_file(std::filesystem::path(deploy) / script, folder / script);
    }
  }

  // Runs the script beside the program through a wrapper in a folder
  // without spaces: cmd /c takes one quoted path, not two. The wrapper
  // hands over to the script rather than `call` it: Wine's `call` loses the
  // script's exit code.
  // `from`: the folder the script is run from, by default the program's.
  ProcessResult script(const std::wstring& name, const std::wstring& argument = L"",
                       const std::filesystem::path& from = {}, const wchar_t* wait_seconds = L"30") {
    const std::filesystem::path wrapper = dir_ / L"run.cmd";
    const std::filesystem::path folder = from.empty() ? program_.parent_path() : from;
    std::wstring line = L"@\"" + (folder / name).native() + L"\"";
    if (!argument.empty()) line += L" \"" + argument + L"\"";
    write_file(wrapper, win::to_utf8(line) + "\r\n");
    return run_program(L"C:\\windows\\system32\\cmd.exe", {L"/c", wrapper.native()},
                       {{L"ZEL_HELPER_DEV", L"1"}, {L"ZEL_WAIT_SECONDS", wait_seconds}}, 120000);
  }

  // A release folder holding the helper (told apart by `padding` bytes
  // past the image, which the loader ignores), the client and the brand
  // sidecar, which names the service to the scripts.
  std::filesystem::path release(const std::wstring& folder, std::size_t padding) {
    const std::filesystem::path dir = dir_ / folder;
    std::filesystem::create_directories(dir);
    write_file(dir / L"zel-tun-helper.exe",
               read_file(testing::bin_folder() / L"zel-tun-helper.exe") + std::string(padding, '\0'));
    std::filesystem::copy_file(testing::bin_folder() / L"zel-tun-ctl.exe", dir / L"zel-tun-ctl.exe");
    std::filesystem::copy_file(program_.parent_path() / L"zel-tun-helper.brand.json",
                               dir / L"zel-tun-helper.brand.json");
    copy_scripts(dir);
    return dir;
  }

  bool answers() {
    auto pong = exchange_line(kPipe, R"({"cmd":"ping"})", 15000);
    return pong && *pong == testing::PONG;
  }
};

TEST_F(DeployScriptTest, InstallUpgradeRollBackAndUninstall) {
  const std::filesystem::path previous = release(L"release 1", 0);
  const std::filesystem::path next = release(L"release (2)", 4096);

  // Installed where it lies: the folder given is the script's own.
  const std::wstring here = program_.parent_path().native();
  const ProcessResult installed = script(L"install.cmd", here);
  ASSERT_EQ(installed.exit_code, 0u) << installed.out << installed.err << log_text();
  EXPECT_NE(installed.out.find("install.cmd: service ZelSvcTest installed and answering\r\n"), std::string::npos)
      << installed.out;
  EXPECT_TRUE(answers()) << log_text();

  // The same files again change nothing; other files are upgrade.cmd's.
  const ProcessResult again = script(L"install.cmd", here);
  EXPECT_EQ(again.exit_code, 0u) << again.out << again.err;
  EXPECT_NE(again.out.find("with these files; nothing changed"), std::string::npos) << again.out;
  const ProcessResult other = script(L"install.cmd", here, next);
  EXPECT_EQ(other.exit_code, 3u);
  EXPECT_NE(other.err.find("install.cmd: service ZelSvcTest is already installed: run upgrade.cmd"), std::string::npos)
      << other.err;

  const ProcessResult no_folder = script(L"upgrade.cmd", (dir_ / L"no such release").native());
  EXPECT_EQ(no_folder.exit_code, 2u);
  EXPECT_NE(no_folder.err.find("upgrade.cmd: no zel-tun-helper.exe in "), std::string::npos) << no_folder.err;

  // The installed folder itself: refused at once, the service untouched.
  const DWORD first_pid = service_pid();
  const ProcessResult itself = script(L"upgrade.cmd", program_.parent_path().native());
  EXPECT_EQ(itself.exit_code, 2u);
  EXPECT_NE(itself.err.find("is the installed program's folder: give the folder of the version to run"),
            std::string::npos)
      << itself.err;
  EXPECT_EQ(service_pid(), first_pid);

  const ProcessResult upgraded = script(L"upgrade.cmd", next.native());
  ASSERT_EQ(upgraded.exit_code, 0u) << upgraded.out << upgraded.err << log_text();
  EXPECT_EQ(std::filesystem::file_size(program_), std::filesystem::file_size(next / L"zel-tun-helper.exe"));
  EXPECT_NE(service_pid(), first_pid);
  EXPECT_TRUE(answers()) << log_text();

  // The rollback is the same script with the previous folder, here run from
  // that folder: it acts on the registered program, not on the one beside it.
  const ProcessResult rolled_back = script(L"upgrade.cmd", previous.native(), previous);
  ASSERT_EQ(rolled_back.exit_code, 0u) << rolled_back.out << rolled_back.err << log_text();
  EXPECT_EQ(std::filesystem::file_size(program_), std::filesystem::file_size(previous / L"zel-tun-helper.exe"));
  EXPECT_TRUE(answers()) << log_text();

  const ProcessResult removed = script(L"uninstall.cmd");
  EXPECT_EQ(removed.exit_code, 0u) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("uninstall.cmd: service ZelSvcTest removed\r\n"), std::string::npos) << removed.out;
  EXPECT_FALSE(registered());

  const struct {
    const wchar_t* name;
    DWORD exit_code;
    const char* text;
  } absent[] = {
      {L"uninstall.cmd", 0, "uninstall.cmd: service ZelSvcTest is not installed, nothing to do\r\n"},
      {L"upgrade.cmd", 3, "upgrade.cmd: service ZelSvcTest is not installed: run install.cmd\r\n"},
  };
  for (const auto& c : absent) {
    const ProcessResult result = script(c.name, next.native());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.text), std::string::npos) << result.out << result.err;
  }

  // A sidecar that cannot be read names no service: the script does not
  // guess the default's.
  const win::UniqueFile held(
      CreateFileW((next / L"zel-tun-helper.brand.json").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid()) << GetLastError();
  const ProcessResult unnamed = script(L"uninstall.cmd", L"", next);
  EXPECT_EQ(unnamed.exit_code, 8u) << unnamed.out << unnamed.err;
  EXPECT_NE(unnamed.err.find("uninstall.cmd: the brand sidecar beside this script cannot be read"), std::string::npos)
      << unnamed.err;
}

// An install whose helper never answers (a program holds the pipe's name,
// which the service waits out) leaves nothing half-made behind: the script
// removes the service again, so that a second run starts from scratch.
TEST_F(DeployScriptTest, AnInstallThatNeverAnswersIsRemovedAgain) {
  // The name is free of an earlier test's service first.
  ASSERT_TRUE(eventually([] { return !WaitNamedPipeW(kPipe.c_str(), 1) && GetLastError() == ERROR_FILE_NOT_FOUND; }));
  // It even answers ping as the helper would: the client does not take its word.
  testing::PipeSquatter squatter(kPipe, std::string(testing::PONG) + "\n");
  ASSERT_TRUE(squatter.valid());

  const ProcessResult installed = script(L"install.cmd", program_.parent_path().native(), {}, L"3");
  EXPECT_EQ(installed.exit_code, 5u) << installed.out << installed.err << log_text();
  EXPECT_NE(installed.err.find("install.cmd: the helper did not answer ping within 3 s and was uninstalled again"),
            std::string::npos)
      << installed.err;
  EXPECT_TRUE(eventually([] { return !registered(); })) << "the service is still registered";
}

}  // namespace
}  // namespace zel
