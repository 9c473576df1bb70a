// In-process checks of the service host: what the end-to-end service tests
// cannot reach under Wine or cannot see from outside.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brand/brand_config_win.h"
#include "client/pipe_client_win.h"
#include "client/response_reader.h"
#include "common/win/handle_win.h"
#include "common/win/log_location_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "entry/modes_win.h"
#include "entry/runtime_win.h"
#include "entry/service_control_win.h"
#include "entry/service_manager_calls_win.h"
#include "folder_reading_win.h"
#include "logging/service_event_win.h"
#include "process_util_win.h"
#include "rolling_log/helper_log_win.h"
#include "routes/route_command_win.h"
#include "routes/start_sweep_win.h"
#include "routes/sweep_gate.h"
#include "scoped_env_win.h"
#include "scoped_seam.h"
#include "temp_dir_win.h"
#include "trust/service_recovery.h"

namespace zel {
namespace {

// A runtime serving, on a thread of its own, a pipe name of the test's own
// ("zel-test-{tag}-{pid}"): tests run side by side, and under Wine a second
// server of one name is not refused. Stopped by stop() or at its end.
class ServedRuntime {
 public:
  explicit ServedRuntime(std::string_view tag, HelperSeams seams = {})
      : path_("\\\\.\\pipe\\zel-test-" + std::string(tag) + "-" + std::to_string(GetCurrentProcessId())),
        pipe_(win::to_wide(path_)),
        runtime_(Runtime::start(std::move(seams))),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (runtime_) service_ = std::thread([this] { (*runtime_)->serve_pipe_until(stop_.get(), path_); });
  }
  ~ServedRuntime() { stop(); }

  // Why the runtime did not start, or empty.
  std::string failure() const { return runtime_ ? std::string() : runtime_.error().long_form(); }
  const std::string& path() const { return path_; }
  const std::wstring& pipe() const { return pipe_; }
  HelperState& state() { return (*runtime_)->state(); }
  // Ends the serving thread; the runtime lives on until end_runtime().
  void stop() {
    SetEvent(stop_.get());
    if (service_.joinable()) service_.join();
  }
  void end_runtime() {
    stop();
    if (runtime_) runtime_->reset();
  }

 private:
  const std::string path_;
  const std::wstring pipe_;
  Result<std::unique_ptr<Runtime>> runtime_;
  win::UniqueHandle stop_;
  std::thread service_;
};

TEST(RuntimeTest, AStopClosesTheListeningInstance) {
  ServedRuntime served("runtime");
  ASSERT_EQ(served.failure(), "");
  const std::wstring& pipe = served.pipe();
  ASSERT_TRUE(testing::wait_for_pipe(pipe, 10000));
  auto pong = exchange_line(pipe, R"({"cmd":"ping"})", 10000);
  EXPECT_TRUE(pong.ok()) << pong.error().long_form();

  served.stop();
  // No instance is left for a client, not even one nobody would serve.
  win::UniqueFile client = testing::open_pipe(pipe);
  EXPECT_FALSE(client.valid()) << "a client could still connect";
}

// Clients that overlap bring the other workers in; the runtime still ends
// at once when it is destroyed, whether its workers serve or sleep, and
// with connections still open.
TEST(RuntimeTest, OverlappingClientsAreAnsweredAndTheRuntimeEndsWithConnectionsOpen) {
  ServedRuntime served("overlap");
  ASSERT_EQ(served.failure(), "");
  const std::wstring& pipe = served.pipe();
  ASSERT_TRUE(testing::wait_for_pipe(pipe, 10000));

  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto pong = exchange_line(pipe, R"({"cmd":"ping"})", 30000);
        if (!pong || pong->find("\"ok\":true") == std::string::npos) ++wrong;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  // One client after the others: served by the first worker alone.
  auto pong = exchange_line(pipe, R"({"cmd":"ping"})", 10000);
  EXPECT_TRUE(pong.ok()) << pong.error().long_form();

  // Two connections that wait for their requests overlap as the runtime goes.
  auto connect = [&pipe] {
    win::UniqueFile client;
    for (int attempt = 0; !client && attempt < 100; ++attempt) {
      WaitNamedPipeW(pipe.c_str(), 100);
      client = testing::open_pipe(pipe);
    }
    return client;
  };
  win::UniqueFile first = connect();
  win::UniqueFile second = connect();
  ASSERT_TRUE(first.valid() && second.valid());
  served.end_runtime();  // a hang here fails the test by its timeout
}

// Wine has no oplocks: an open of the core's file stalled by one is played
// by a seam that blocks until the test lets it go. Far more stalled starts
// than the command pool has threads then find their lane holding one in the
// open and one waiting: the rest are answered busy at once, and everyone
// else is answered meanwhile.
HANDLE g_release_open = nullptr;
std::atomic<int> g_in_open{0};
std::atomic<int> g_most_in_open{0};
std::atomic<int> g_opens{0};
// Counts itself in, waits for the release, and fails as a refused open.
void stall() {
  ++g_opens;
  const int now = ++g_in_open;
  for (int most = g_most_in_open.load(); now > most && !g_most_in_open.compare_exchange_weak(most, now);) {
  }
  WaitForSingleObject(g_release_open, INFINITE);
  --g_in_open;
}
HANDLE WINAPI stalled_open(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  stall();
  SetLastError(ERROR_SHARING_VIOLATION);
  return INVALID_HANDLE_VALUE;
}
Result<std::filesystem::path> stalled_route_exe() {
  stall();
  return win::os_error(ERROR_SHARING_VIOLATION, "CreateProcessW");
}

// Sends `request` from more clients than the command pool has threads while
// its lane's open stalls: only one is ever in the open, one waits behind
// it, the others are answered `busy` at once, and "ping", "tun-status" and
// "tarn-stop" answer meanwhile; after the release the two are answered too.
void stalled_lane_holds_only_itself(const char* request, const char* busy, HelperSeams seams) {
  testing::TempDir dir;
  struct ReleasesHelperLog {
    ~ReleasesHelperLog() { close_helper_log(); }
  } const release_log;
  testing::ScopedEnv program_data(L"ProgramData", dir.path().c_str());
  testing::ScopedEnv dev(L"ZEL_HELPER_DEV", L"1");
  testing::ScopedEnv core(L"ZEL_NB_CORE", (dir / L"nb-core.exe").c_str());
  win::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_release_open = release.get();
  g_in_open = 0;
  g_most_in_open = 0;
  g_opens = 0;

  ServedRuntime served("lane", std::move(seams));
  ASSERT_EQ(served.failure(), "");
  const std::wstring& pipe = served.pipe();
  ASSERT_TRUE(testing::wait_for_pipe(pipe, 10000));

  // More than the command pool has threads, and than one account has places.
  constexpr int kRequests = 100;
  const std::string busy_answer = std::string(R"({"ok":false,"error":")") + busy + "\"}";
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  std::atomic<int> turned_away{0};
  std::mutex failures_lock;
  std::string failures;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      auto answer = exchange_line(pipe, request, 120000);
      if (answer) {
        ++answered;
        if (*answer == busy_answer) ++turned_away;
      } else {
        std::lock_guard<std::mutex> guard(failures_lock);
        failures += answer.error().long_form() + "\n";
      }
    });
  }
  const bool stalled = testing::eventually([] { return g_in_open.load() == 1; }, 10000);
  EXPECT_TRUE(testing::eventually([&] { return turned_away.load() == kRequests - 2; }, 30000))
      << turned_away.load() << " answered busy\n"
      << failures;
  for (const char* line : {R"({"cmd":"ping"})", R"({"cmd":"tun-status","pid":4})", R"({"cmd":"tarn-stop","pid":4})"}) {
    auto answer = exchange_line(pipe, line, 5000);
    EXPECT_TRUE(answer.ok()) << line << ": " << answer.error().long_form();
  }
  EXPECT_EQ(answered.load(), kRequests - 2) << failures;

  SetEvent(release.get());
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(stalled);
  EXPECT_EQ(answered.load(), kRequests) << failures;
  EXPECT_EQ(turned_away.load(), kRequests - 2);
  EXPECT_EQ(g_most_in_open.load(), 1);
  EXPECT_EQ(g_opens.load(), 2);
}

TEST(CommandLaneTest, StalledStartsHoldTheirLaneNotThePool) {
  HelperSeams seams;
  seams.supervision.open_core_file = &stalled_open;
  stalled_lane_holds_only_itself(R"({"cmd":"tarn-start","args":["--tun_mode"]})", CORE_START_BUSY, std::move(seams));
}

// route.exe is opened as the process is created: the stall is played where
// its path is named.
TEST(CommandLaneTest, StalledRouteCommandsHoldTheirLaneNotThePool) {
  HelperSeams seams;
  seams.routes.route_exe = &stalled_route_exe;
  stalled_lane_holds_only_itself(R"({"cmd":"route-cleanup"})", ROUTES_BUSY, std::move(seams));
}

// --install judges the folders above its program as the core's are judged:
// a folder users may rename refuses the install, before anything is
// registered. (Wine reads every folder as the Wine user's: descriptors of
// the test's own.)
std::optional<Error> no_acl_problem(const std::filesystem::path&) { return std::nullopt; }
Result<std::vector<trust::FolderReading>, trust::FolderRefusal> renamable_folder_above(const std::filesystem::path&) {
  const std::wstring locked = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  std::vector<trust::FolderReading> chain;
  chain.push_back(testing::folder_reading(L"C:\\", locked));
  chain.push_back(testing::folder_reading(L"C:\\tools", locked + L"(A;;SD;;;BU)"));
  chain.push_back(testing::folder_reading(L"C:\\tools\\zel", locked));
  return chain;
}
Result<std::vector<trust::FolderReading>, trust::FolderRefusal> locked_down_chain(const std::filesystem::path&) {
  const std::wstring locked = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  std::vector<trust::FolderReading> chain;
  chain.push_back(testing::folder_reading(L"C:\\", locked));
  chain.push_back(testing::folder_reading(L"C:\\tools", locked));
  return chain;
}

TEST(ServiceInstallTest, InstallRefusesAProgramBelowAFolderUsersMayRename) {
  testing::ScopedEnv dev(L"ZEL_HELPER_DEV", nullptr);
  const std::filesystem::path program = L"C:\\tools\\zel\\zel-tun-helper.exe";
  const Status refused = refuse_untrusted(program, {&no_acl_problem, &renamable_folder_above});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "refusing to install: C:\\tools can be renamed or replaced by non-administrators "
            "(存在非管理员主体的改名/删除/改权限 ACE (mask=0x00010000))");
  EXPECT_TRUE(refuse_untrusted(program, {&no_acl_problem, &locked_down_chain}).ok());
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
    Status (*operation)(const ServiceManagerCalls&);
    DWORD access;
  };
  const Case cases[] = {{&install_service, 0x0003}, {&uninstall_service, 0x0001}};
  ServiceManagerCalls calls;
  calls.open_manager = &refuse_manager;
  for (const Case& c : cases) {
    const Status status = c.operation(calls);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().long_form(),
              "IO error in winapi call\n\nCaused by:\n    " + win::os_error(ERROR_ACCESS_DENIED).message());
    EXPECT_EQ(requested_access(), c.access);
  }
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
  ServiceManagerCalls calls;
  calls.change_config2 = &record_config;
  recorded_config() = {};
  const Status set = set_failure_actions(nullptr, calls);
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
    const Status failed = set_failure_actions(nullptr, calls);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              std::string(level == SERVICE_CONFIG_FAILURE_ACTIONS ? "SERVICE_CONFIG_FAILURE_ACTIONS: "
                                                                  : "SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: ") +
                  win::os_error(ERROR_NOT_SUPPORTED).message());
  }
}

// Wine's Event Log accepts every report and stores none: the reports are
// read from the calls that make them.
struct RecordedEvents {
  std::vector<std::wstring> sources;
  std::vector<std::tuple<WORD, DWORD, std::vector<std::wstring>>> reports;
  int open = 0;
  bool refuse = false;
};

RecordedEvents& recorded_events() {
  static RecordedEvents recorded;
  return recorded;
}

HANDLE WINAPI record_register(LPCWSTR server, LPCWSTR source) {
  EXPECT_EQ(server, nullptr);
  RecordedEvents& r = recorded_events();
  r.sources.emplace_back(source);
  if (r.refuse) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  ++r.open;
  return reinterpret_cast<HANDLE>(0x4242);
}

BOOL WINAPI record_report(HANDLE log, WORD type, WORD category, DWORD event, PSID user, WORD count, DWORD data_size,
                          LPCWSTR* strings, LPVOID data) {
  EXPECT_EQ(log, reinterpret_cast<HANDLE>(0x4242));
  EXPECT_EQ(category, 0);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(data_size, 0u);
  EXPECT_EQ(data, nullptr);
  recorded_events().reports.emplace_back(type, event, std::vector<std::wstring>(strings, strings + count));
  return TRUE;
}

BOOL WINAPI record_deregister(HANDLE log) {
  EXPECT_EQ(log, reinterpret_cast<HANDLE>(0x4242));
  --recorded_events().open;
  return TRUE;
}

TEST(ServiceEventTest, EachEventGoesToTheApplicationLogUnderTheServiceName) {
  const testing::ScopedSeam events(event_log_calls(), {&record_register, &record_report, &record_deregister});
  recorded_events() = {};
  const std::string detail = "cannot create the pipe\n\nCaused by:\n    路径 (os error 206)";
  report_service_event(ServiceEvent::pipe_loop_ended, detail);
  report_service_event(ServiceEvent::run_service_error, "IO error in winapi call");
  report_service_event(ServiceEvent::first_instance_retrying, "All pipe instances are busy. (os error 231)");

  const RecordedEvents& r = recorded_events();
  EXPECT_EQ(r.sources, std::vector<std::wstring>(3, win::to_wide(brand_config().serviceName)));
  using Report = std::tuple<WORD, DWORD, std::vector<std::wstring>>;
  EXPECT_EQ(r.reports, (std::vector<Report>{
                           {EVENTLOG_ERROR_TYPE, 1, {win::to_wide(detail)}},
                           {EVENTLOG_ERROR_TYPE, 2, {L"IO error in winapi call"}},
                           {EVENTLOG_WARNING_TYPE, 3, {L"All pipe instances are busy. (os error 231)"}},
                       }));
  EXPECT_EQ(r.open, 0) << "every source handle is closed";

  // No log: nothing reported, nothing to close, the caller goes on.
  recorded_events() = {};
  recorded_events().refuse = true;
  report_service_event(ServiceEvent::pipe_loop_ended, "x");
  EXPECT_TRUE(recorded_events().reports.empty());
  EXPECT_EQ(recorded_events().open, 0);
}

// A service whose pipe name someone else holds waits it out, and says so to
// the Application log once, at the first failure.
TEST(ServiceEventTest, AServiceThatWaitsOutItsPipeNameSaysSoToTheApplicationLogOnce) {
  const testing::ScopedSeam events(event_log_calls(), {&record_register, &record_report, &record_deregister});
  recorded_events() = {};
  // Another program holds the service's pipe name with one instance: the
  // service's first instance fails (231 under Wine, 5 on Windows).
  const std::string path = "\\\\.\\pipe\\zel-test-squatted-" + std::to_string(GetCurrentProcessId());
  const std::wstring pipe = win::to_wide(path);
  win::UniqueFile squatter(
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter.valid()) << GetLastError();
  auto runtime = Runtime::start();
  ASSERT_TRUE(runtime.ok()) << runtime.error().long_form();
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread service([&] { (*runtime)->serve_pipe_until(stop.get(), path); });
  const bool reported = testing::eventually([] { return !recorded_events().reports.empty(); });
  Sleep(1500);  // past the first pause: a second failure is not reported again
  SetEvent(stop.get());
  service.join();
  ASSERT_TRUE(reported);
  ASSERT_EQ(recorded_events().reports.size(), 1u);
  const auto& [type, event, strings] = recorded_events().reports.front();
  EXPECT_EQ(type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(event, static_cast<DWORD>(ServiceEvent::first_instance_retrying));
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_NE(strings[0].find(L"(os error "), std::wstring::npos) << win::to_utf8(strings[0]);
}

// A service whose pipe loop ends starts it again, after 1 s, then 2 s, ...:
// each end is logged, only the first also reaches the Application log, and
// a stop during a pause is seen at once.
TEST(PipeLoopRestartTest, EachEndIsLoggedAndTheLoopStartsAgainAfterDoublingPauses) {
  const testing::TempDir data;
  const testing::ScopedEnv program_data{L"ProgramData", data.path().c_str()};
  const testing::ScopedSeam events(event_log_calls(), {&record_register, &record_report, &record_deregister});
  recorded_events() = {};
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::mutex mutex;
  std::vector<ULONGLONG> starts;
  const PipeLoop failing = [&](HANDLE) -> std::optional<Error> {
    std::lock_guard lock(mutex);
    starts.push_back(GetTickCount64());
    return Error("pipe failure " + std::to_string(starts.size()));
  };
  std::thread service([&] { Runtime::serve_until(stop.get(), failing); });
  const auto started = [&] {
    std::lock_guard lock(mutex);
    return starts.size();
  };
  const bool third = testing::eventually([&] { return started() == 3; }, 10000);
  Sleep(300);  // inside the 4 s pause
  const ULONGLONG stopped_at = GetTickCount64();
  SetEvent(stop.get());
  service.join();
  const ULONGLONG returned_after = GetTickCount64() - stopped_at;

  ASSERT_TRUE(third);
  EXPECT_LT(returned_after, 1000u) << "a stop waited out the pause";
  ASSERT_EQ(starts.size(), 3u);
  // WaitForSingleObject waits at least its time, give or take a tick.
  EXPECT_GE(starts[1] - starts[0], 980u);
  EXPECT_LT(starts[1] - starts[0], 1900u);
  EXPECT_GE(starts[2] - starts[1], 1980u);
  EXPECT_LT(starts[2] - starts[1], 3500u);
  const std::string log = testing::read_file(win::log_folder(brand_config().logTag) / win::HELPER_LOG_NAME);
  for (const char* line : {"] pipe loop ended: pipe failure 1\n", "] pipe loop ended: pipe failure 2\n",
                           "] pipe loop ended: pipe failure 3\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  using Report = std::tuple<WORD, DWORD, std::vector<std::wstring>>;
  EXPECT_EQ(recorded_events().reports,
            (std::vector<Report>{
                {EVENTLOG_ERROR_TYPE, static_cast<DWORD>(ServiceEvent::pipe_loop_ended), {L"pipe failure 1"}}}));
}

// A pipe the service cannot create for another reason than a taken name
// ends the pipe loop: the helper log and the Application log say so, and
// the service waits for its stop.
TEST(ServiceEventTest, APipeLoopThatEndsIsLoggedAndReportedAndTheStopStillAwaited) {
  const testing::TempDir data;
  const testing::ScopedEnv program_data{L"ProgramData", data.path().c_str()};
  const testing::ScopedSeam events(event_log_calls(), {&record_register, &record_report, &record_deregister});
  recorded_events() = {};
  auto runtime = Runtime::start();
  ASSERT_TRUE(runtime.ok()) << runtime.error().long_form();
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> returned{false};
  std::thread service([&] {
    (*runtime)->serve_pipe_until(stop.get(), "\\\\.\\no-pipe-here\\zel-test");
    returned = true;
  });
  const bool reported = testing::eventually([] { return !recorded_events().reports.empty(); });
  const bool waited = !testing::eventually([&] { return returned.load(); }, 300);
  SetEvent(stop.get());
  service.join();
  ASSERT_TRUE(reported);
  EXPECT_TRUE(waited) << "returned before the stop";
  ASSERT_EQ(recorded_events().reports.size(), 1u);
  const auto& [type, event, strings] = recorded_events().reports.front();
  EXPECT_EQ(type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(event, static_cast<DWORD>(ServiceEvent::pipe_loop_ended));
  const std::string detail = win::os_error(ERROR_PATH_NOT_FOUND).message();
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_NE(win::to_utf8(strings[0]).find(detail), std::string::npos) << win::to_utf8(strings[0]);
  const std::string log = testing::read_file(win::log_folder(brand_config().logTag) / win::HELPER_LOG_NAME);
  const auto ended = log.find("] pipe loop ended: ");
  EXPECT_NE(ended, std::string::npos) << log;
  EXPECT_NE(log.find(detail, ended), std::string::npos) << log;
}

// The identifiers above name these texts in the helper's message table,
// which is what the Event Viewer shows.
TEST(ServiceEventTest, TheHelpersMessageTableHoldsEachEventsText) {
  win::UniqueModule helper(LoadLibraryExW((testing::bin_folder() / L"zel-tun-helper.exe").c_str(), nullptr,
                                          LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(helper.valid()) << GetLastError();
  const std::pair<ServiceEvent, const wchar_t*> cases[] = {
      {ServiceEvent::pipe_loop_ended, L"pipe loop ended: DETAIL\r\n"},
      {ServiceEvent::run_service_error, L"run_service error: DETAIL\r\n"},
      {ServiceEvent::first_instance_retrying, L"pipe accept: first instance failed: DETAIL; retrying\r\n"},
      {ServiceEvent::log_write_failed, L"log cannot be written: DETAIL\r\n"},
  };
  for (const auto& [event, text] : cases) {
    DWORD_PTR detail[] = {reinterpret_cast<DWORD_PTR>(L"DETAIL")};
    wchar_t buffer[256] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, helper.get(),
                                   static_cast<DWORD>(event), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 256,
                                   reinterpret_cast<va_list*>(detail));
    EXPECT_NE(n, 0u) << "event " << static_cast<DWORD>(event) << ": " << GetLastError();
    EXPECT_EQ(std::wstring(buffer), text);
  }
}

// The start's sweep with a log folder and a stand-in route.exe script of
// the test's own, and the Application log recorded.
class StartSweepTest : public ::testing::Test {
 protected:
  void SetUp() override { recorded_events() = {}; }
  void TearDown() override { close_helper_log(); }
  std::filesystem::path log_path() const { return dir_ / L"nimbrook" / L"tun-helper.log"; }
  std::string log() const { return testing::read_file(log_path()); }

  testing::TempDir dir_;
  testing::ScopedEnv program_data_{L"ProgramData", dir_.path().c_str()};
  testing::ScopedEnv route_dir_{L"ZEL_FAKE_ROUTE_DIR", dir_.path().c_str()};
  testing::ScopedSeam<EventLogCalls> events_{event_log_calls(), {&record_register, &record_report, &record_deregister}};
};

// The service's sweep at its start runs beside the pipe: ping is answered
// and the commands that make or remove routes are turned away while it
// runs; a sweep stalled where no bound reaches (the open of route.exe) is
// left behind at its budget, and they are served again.
TEST_F(StartSweepTest, CommandsWaitForTheSweepOnlyWithinItsBudget) {
  win::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_release_open = release.get();
  g_in_open = 0;
  struct Release {
    HANDLE event;
    ~Release() { SetEvent(event); }
  } const release_at_end{release.get()};
  const std::filesystem::path log = log_path();

  ServedRuntime served("sweep");
  ASSERT_EQ(served.failure(), "");
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  StartSweepOptions options;
  options.budget = std::chrono::milliseconds(500);
  options.calls.route_exe = &stalled_route_exe;
  SweepGate& gate = served.state().sweeps;
  auto sweep = StartSweep::start(stop.get(), gate, options);
  ASSERT_TRUE(sweep);
  ASSERT_TRUE(testing::wait_for_pipe(served.pipe(), 10000));
  ASSERT_TRUE(testing::eventually([] { return g_in_open.load() == 1; }));

  const std::string busy = std::string(R"({"ok":false,"error":")") + SWEEP_BUSY + "\"}";
  for (const char* line : {R"({"cmd":"tarn-start","args":["--tun_mode"]})", R"({"cmd":"route-cleanup"})",
                           R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})"}) {
    auto answer = exchange_line(served.pipe(), line, 5000);
    EXPECT_EQ(answer ? *answer : answer.error().long_form(), busy) << line;
  }
  auto pong = exchange_line(served.pipe(), R"({"cmd":"ping"})", 5000);
  EXPECT_TRUE(pong.ok());

  EXPECT_TRUE(testing::file_eventually_contains(
      log, "] service-start: route-cleanup still running after 500 ms; left behind\n", 10000))
      << testing::read_file(log);
  EXPECT_FALSE(gate.sweeping());
  // What the left-behind sweep does once its open returns is still logged.
  SetEvent(release.get());
  EXPECT_TRUE(testing::file_eventually_contains(log, "] service-start: route-cleanup failed: spawn route print: "))
      << testing::read_file(log);
  SetEvent(stop.get());
}

// A sweep that leaves routes is tried again (here every 100 ms, three more
// times) while no core runs, a route listed twice deleted once per attempt;
// what still stands is reported to the Application log once.
TEST_F(StartSweepTest, AFailedSweepIsTriedAgainAndWhatStaysIsReportedOnce) {
  const std::filesystem::path& dir = dir_.path();
  testing::write_file(dir / L"print.txt",
                      "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n"
                      "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n");
  testing::write_file(dir / L"fail-0.0.0.0-198.18.0.1.code", "1");
  testing::write_file(dir / L"fail-0.0.0.0-198.18.0.1.err", "The route deletion failed: Element not found.");
  std::atomic<int> core_checks{0};
  SweepGate gate;
  {
    win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    StartSweepOptions options;
    options.retry_every = std::chrono::milliseconds(100);
    options.retries = 3;
    options.core_runs = [&core_checks] { return ++core_checks == 2; };  // the second retry finds a core
    auto sweep = StartSweep::start(stop.get(), gate, options);
    ASSERT_TRUE(sweep);
  }  // the watcher ends once the retries are spent
  const std::string calls = testing::read_file(dir / L"calls.txt");
  std::size_t deletes = 0;
  for (auto at = calls.find("start delete|"); at != std::string::npos; at = calls.find("start delete|", at + 1)) {
    ++deletes;
  }
  EXPECT_EQ(deletes, 3u) << calls;  // three attempts, one deletion each
  EXPECT_EQ(core_checks.load(), 3);
  const std::string log = testing::read_file(dir / L"nimbrook" / L"tun-helper.log");
  EXPECT_NE(log.find("] service-start: route-cleanup removed=0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] service-start retry: route-cleanup removed=0\n"), std::string::npos) << log;
  const RecordedEvents& r = recorded_events();
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(std::get<1>(r.reports[0]), static_cast<DWORD>(ServiceEvent::routes_left));
  EXPECT_EQ(std::get<2>(r.reports[0]),
            std::vector<std::wstring>{L"0.0.0.0 mask 128.0.0.0 via 198.18.0.1: route delete failed (status Some(1)): "
                                      L"The route deletion failed: Element not found."});
  EXPECT_FALSE(gate.sweeping());
}

std::filesystem::path& held_route_exe() {
  static std::filesystem::path path;
  return path;
}
Result<std::filesystem::path> route_exe_in_test() { return held_route_exe(); }

// A user who holds route.exe open, denying others, fails the sweep; once
// they let go, the next attempt removes the routes and nothing is reported.
TEST_F(StartSweepTest, ASweepFailedByAHeldRouteExeSucceedsOnceItIsLetGo) {
  const std::filesystem::path& dir = dir_.path();
  held_route_exe() = dir / L"route.exe";
  std::filesystem::copy_file(testing::bin_folder() / L"fake_route.exe", held_route_exe());
  testing::write_file(dir / L"print.txt",
                      "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n");
  win::UniqueFile holder(CreateFileW(held_route_exe().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.valid());
  const std::filesystem::path log = dir / L"nimbrook" / L"tun-helper.log";
  {
    win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    StartSweepOptions options;
    options.retry_every = std::chrono::milliseconds(300);
    options.retries = 5;
    options.calls.route_exe = &route_exe_in_test;
    SweepGate gate;
    auto sweep = StartSweep::start(stop.get(), gate, options);
    ASSERT_TRUE(sweep);
    EXPECT_TRUE(testing::file_eventually_contains(log, "] service-start: route-cleanup failed: spawn route print: "))
        << testing::read_file(log);
    holder.reset();
    EXPECT_TRUE(testing::file_eventually_contains(log, "] service-start retry: route-cleanup removed=1\n"))
        << testing::read_file(log);
  }
  EXPECT_TRUE(recorded_events().reports.empty());
}

}  // namespace
}  // namespace zel
