// Failure paths of the core launch and stop, in process: the simulated
// filtering engine fails on script, the job and termination calls are
// replaced. Whatever fails, nothing is left behind: no process, no job, no
// filter, no record.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "common/win/file_id_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "core/core_launch_win.h"
#include "core/core_stop_win.h"
#include "core/core_supervisor_win.h"
#include "core/guard_status_win.h"
#include "core/reaper_win.h"
#include "fake_wfp_view_win.h"
#include "logging/service_event_win.h"
#include "process_util_win.h"
#include "scoped_env_win.h"
#include "scoped_seam.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class CoreLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(testing::bin_folder() / L"fake_core.exe", core_);
    write_file(dir_ / L"script.txt", "run\n");
  }
  // The supervisor's own stop then ends every core for real, even after a
  // failure.
  void TearDown() override { calls() = SupervisionCalls(); }

  SupervisionCalls& calls() { return supervisor_.calls(); }
  Response launch(const Request& request, const ClientIdentity& client) {
    return launch_core(supervisor_, refusals_, request, client);
  }
  Response start() {
    Request request;
    request.cmd = "tarn-start";
    request.args = {"--tun_mode"};
    return launch(request, {});
  }
  Response stop(DWORD pid) {
    Request request;
    request.cmd = "tarn-stop";
    request.pid = pid;
    return stop_core_command(supervisor_.table(), request, {});
  }
  Response status(DWORD pid) {
    Request request;
    request.cmd = "tun-status";
    request.pid = pid;
    return guard_status(supervisor_.table(), request);
  }
  CoreTable::Locked table() { return supervisor_.table().lock(); }
  std::size_t table_size() { return table().size(); }
  void check_guards_now() {
    auto cores = table();
    check_guards(cores);
  }
  std::size_t filters() const { return testing::read_wfp_view(dir_.path()).of_kind("filter").size(); }
  // How many cores have started running (each writes its record first).
  std::size_t cores_run() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      n += entry.path().filename().native().rfind(L"record-", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  std::string log() const { return read_file(dir_ / L"nimbrook" / L"tun-helper.log"); }

  TempDir dir_;
  std::filesystem::path core_ = dir_ / L"nb-core.exe";
  ScopedEnv dev_{L"ZEL_HELPER_DEV", L"1"};
  ScopedEnv core_env_{L"ZEL_NB_CORE", core_.c_str()};
  ScopedEnv script_{L"ZEL_FAKE_CORE_DIR", dir_.path().c_str()};
  ScopedEnv engine_{L"ZEL_FAKE_WFP_DIR", dir_.path().c_str()};
  ScopedEnv program_data_{L"ProgramData", dir_.path().c_str()};
  // Fresh for each test, and ended before its folders go.
  RefusalLog refusals_;
  CoreSupervisor supervisor_{dir_ / L"nimbrook" / L"nb-core-service.log"};
};

TEST_F(CoreLaunchTest, AFailedSetUpStepLeavesNothingBehind) {
  struct Case {
    const char* name;
    void (*arrange)(const TempDir& dir, SupervisionCalls& calls);
    std::regex error;
  };
  const Case cases[] = {
      {"guard",
       [](const TempDir& dir, SupervisionCalls&) {
         write_file(dir / L"faults.txt", "# guard\nFwpmEngineOpen0 1 0x80320017\n");
       },
       std::regex("engine-open: WFP error=0x80320017")},
      {"job creation",
       [](const TempDir&, SupervisionCalls& calls) {
         calls.create_job = []() -> Result<win::UniqueHandle> { return win::os_error(ERROR_NO_SYSTEM_RESOURCES); };
       },
       std::regex("create core job: .* \\(os error 1450\\)")},
      {"job configuration",
       [](const TempDir&, SupervisionCalls& calls) {
         calls.configure_job = [](HANDLE) -> Status { return win::os_error(ERROR_ACCESS_DENIED); };
       },
       std::regex("configure core job: .* \\(os error 5\\)")},
      {"job assignment",
       [](const TempDir&, SupervisionCalls& calls) {
         calls.assign_to_job = [](HANDLE, HANDLE) -> BOOL {
           SetLastError(ERROR_ACCESS_DENIED);
           return FALSE;
         };
       },
       std::regex("assign core job pid=\\d+: .* \\(os error 5\\)")},
      // A created core that cannot be resumed never runs.
      {"resume",
       [](const TempDir&, SupervisionCalls& calls) {
         calls.resume_thread = [](HANDLE) -> DWORD {
           SetLastError(ERROR_ACCESS_DENIED);
           return static_cast<DWORD>(-1);
         };
       },
       std::regex("spawn nb-core failed: .* \\(os error 5\\)")},
      // Another file at the core's path when the process was created.
      {"core swapped",
       [](const TempDir&, SupervisionCalls& calls) {
         calls.image_id = [](HANDLE) -> Result<win::FileId> { return win::FileId{1, {2, 3}}; };
       },
       std::regex("core changed between its check and its launch: .*\\\\nb-core\\.exe")},
      // The same file id on another volume is another file.
      {"core on another volume",
       [](const TempDir&, SupervisionCalls& calls) {
         calls.image_id = [](HANDLE process) -> Result<win::FileId> {
           auto id = win::process_image_id(process);
           if (id) id->volume ^= 1;
           return id;
         };
       },
       std::regex("core changed between its check and its launch: .*\\\\nb-core\\.exe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(dir_, calls());
    const Response response = start();
    EXPECT_FALSE(response.ok);
    EXPECT_TRUE(std::regex_match(response.error.value_or(""), c.error)) << response.error.value_or("");
    EXPECT_FALSE(response.pid.has_value());
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(filters(), 0u);
    // Created suspended, a core whose assignment failed never ran.
    EXPECT_EQ(cores_run(), 0u);
    calls() = SupervisionCalls();
    std::filesystem::remove(dir_ / L"faults.txt");
  }
  const std::string text = log();
  EXPECT_NE(text.find("] ipv6-guard: install failed: engine-open: WFP error=0x80320017\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] tarn-start: core changed between its check and its launch: "), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\\] tarn-start: assign core job pid=(\\d+): .*\\(os error 5\\); "
                                                 "stopping pid=\\1\n")))
      << text;
  // And then a launch works.
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  EXPECT_TRUE(stop(*started.pid).ok);
}

// Runs a shell command, without quotes, on the Unix side and tells whether
// it succeeded. Wine starts Unix programs too, but gives no handle to wait
// on: the command leaves a mark when done.
bool run_unix(const std::wstring& command) {
  const std::filesystem::path mark = testing::links_folder() / L"unix-command-done";
  std::filesystem::remove(mark);
  std::wstring line = L"/bin/sh -c \"" + command + L" && touch $ZEL_TEST_LINKS/unix-command-done\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  win::UniqueHandle process(info.hProcess);
  win::UniqueHandle thread(info.hThread);
  for (int i = 0; i < 1000 && !std::filesystem::exists(mark); ++i) Sleep(10);
  return std::filesystem::exists(mark);
}

// A file that is no program: the process creation itself fails, and what
// was built for it (guard, job) goes with it.
TEST_F(CoreLaunchTest, ACoreThatCannotBeCreatedLeavesNothingBehind) {
  write_file(core_, "MZ not a program");
  const Response response = start();
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(std::regex_match(response.error.value_or(""), std::regex("spawn nb-core failed: .* \\(os error \\d+\\)")))
      << response.error.value_or("");
  EXPECT_FALSE(response.pid.has_value());
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(filters(), 0u);
  EXPECT_EQ(cores_run(), 0u);
  EXPECT_NE(log().find("] ipv6-guard: released filters="), std::string::npos) << log();
}

// The core is run from the final path of the file that was checked: its
// folder reached through a link, the link pointed at a user's folder after
// the check changes neither the program that runs nor its working folder.
TEST_F(CoreLaunchTest, RunsTheCheckedFileWhereverALinkOnItsPathPointsLater) {
  ASSERT_NE(_wgetenv(L"ZEL_TEST_LINKS"), nullptr) << "run through ctest, which prepares the links";
  static const std::filesystem::path redirect = testing::links_folder() / L"redirect";
  std::filesystem::copy_file(core_, redirect / L"real-bin" / L"nb-core.exe",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(core_, redirect / L"user-bin" / L"nb-core.exe",
                             std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path located = redirect / L"bin" / L"nb-core.exe";
  ScopedEnv core_env{L"ZEL_NB_CORE", located.c_str()};
  // Runs after the check, before the process is created: the user points
  // the link at their own folder. Wine's rename follows a link, so the
  // links are moved from the Unix side.
  static bool swapped = false;
  calls().prepare_capture = []() -> std::optional<CoreLogCapture> {
    swapped = run_unix(L"cd $ZEL_TEST_LINKS/redirect && mv -T bin checked-bin && mv -T elsewhere bin");
    return std::nullopt;
  };
  const Response response = start();
  ASSERT_TRUE(swapped) << "the links could not be renamed";
  auto id_of = [](const std::filesystem::path& path) {
    win::UniqueFile file(
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    return win::file_id(file.get());
  };
  EXPECT_TRUE(*id_of(located) == *id_of(redirect / L"user-bin" / L"nb-core.exe")) << "the link was not moved";
  ASSERT_TRUE(response.ok) << response.error.value_or("");
  const auto record_file = dir_ / (L"record-" + std::to_wstring(*response.pid) + L".txt");
  ASSERT_TRUE(testing::file_eventually_contains(record_file, "stdout="));
  const std::string record = read_file(record_file);
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string real = win::to_utf8((redirect / L"real-bin").native());
  EXPECT_NE(upper(record).find(upper("cwd=" + real + "\n")), std::string::npos) << record;
  EXPECT_NE(upper(record).find(upper("exe=" + real + "\\nb-core.exe\n")), std::string::npos) << record;
  // The log names the core as it was located.
  EXPECT_NE(log().find(" bin=" + win::to_utf8(located.native()) + " ipv6Guard=true\n"), std::string::npos) << log();
  // The guard permits the checked file, by its final path, not the link.
  const std::wstring id = testing::expected_app_id(redirect / L"real-bin" / L"nb-core.exe");
  std::vector<std::string> permitted;
  for (const auto& filter : testing::read_wfp_view(dir_.path()).of_kind("filter")) {
    if (filter.get("weight") == "300") permitted.push_back(filter.get("value"));
  }
  EXPECT_EQ(permitted, std::vector<std::string>{testing::app_id_value(id)});
  EXPECT_NE(log().find(" app_id=" + win::to_utf8(id) + "\n"), std::string::npos) << log();
  EXPECT_TRUE(stop(*response.pid).ok);
  EXPECT_TRUE(run_unix(L"cd $ZEL_TEST_LINKS/redirect && mv -T bin elsewhere && mv -T checked-bin bin"));
}

TEST_F(CoreLaunchTest, AnUnconfirmedStopKeepsTheCore) {
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const DWORD pid = *started.pid;
  // A termination that does not take.
  calls().terminate_process = [](HANDLE, UINT) -> BOOL { return TRUE; };
  const Response refused = stop(pid);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "exit not confirmed for pid " + std::to_string(pid) + ": process still running after terminate");
  EXPECT_FALSE(refused.pid.has_value());
  EXPECT_FALSE(refused.exit_confirmed.has_value());
  std::smatch elapsed;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, elapsed,
                                std::regex("\\] tarn-stop: unconfirmed pid=" + std::to_string(pid) +
                                           " elapsedMs=(\\d+) error=process still running after terminate\n")))
      << text;
  EXPECT_GE(std::stoul(elapsed[1].str()), 3000u);
  {
    auto cores = table();
    ASSERT_NE(cores.find(pid), nullptr);
    EXPECT_TRUE(cores.find(pid)->job.valid());
    EXPECT_TRUE(cores.find(pid)->guard.has_value());
  }
  EXPECT_EQ(filters(), 6u);

  calls().terminate_process = &TerminateProcess;
  EXPECT_TRUE(stop(pid).ok);
  EXPECT_EQ(filters(), 0u);
}

TEST_F(CoreLaunchTest, AFailedAssignmentWhoseStopFailsKeepsTheGuardedRecord) {
  calls().assign_to_job = [](HANDLE, HANDLE) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  calls().terminate_process = [](HANDLE, UINT) -> BOOL {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  };
  const Response response = start();
  EXPECT_FALSE(response.ok);
  ASSERT_TRUE(response.pid.has_value());
  const DWORD pid = *response.pid;
  EXPECT_TRUE(std::regex_match(response.error.value_or(""),
                               std::regex("assign core job pid=" + std::to_string(pid) +
                                          ": .* \\(os error 5\\); stop failed: .* \\(os error 6\\)")))
      << response.error.value_or("");
  auto cores = table();
  ASSERT_NE(cores.find(pid), nullptr);
  EXPECT_FALSE(cores.find(pid)->job.valid());
  EXPECT_TRUE(cores.find(pid)->guard.has_value());
}

TEST_F(CoreLaunchTest, WithoutTheCoreLogWriterTheCoreRunsWithNullOutput) {
  calls().prepare_capture = [] { return std::optional<CoreLogCapture>(); };
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const auto record = dir_ / (L"record-" + std::to_wstring(*started.pid) + L".txt");
  ASSERT_TRUE(testing::file_eventually_contains(record, "stdout=char\n"));
  EXPECT_NE(read_file(record).find("stdin=char\n"), std::string::npos);
  EXPECT_TRUE(stop(*started.pid).ok);
}

// A core whose exit cannot be read is kept, guard and all: the reaper says
// so at every pass, and no second core starts beside it.
TEST_F(CoreLaunchTest, ACoreWhoseExitCannotBeReadIsKept) {
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const DWORD pid = *started.pid;
  calls().wait_for_process = [](HANDLE, DWORD) -> DWORD {
    SetLastError(ERROR_ACCESS_DENIED);
    return WAIT_FAILED;
  };
  ReleasedGuards released;
  table().reap_exited(released);
  EXPECT_TRUE(std::regex_search(log(), std::regex("\\] tarn-reap: pid=" + std::to_string(pid) +
                                                  " query failed: .*\\(os error 5\\); retaining guard\n")))
      << log();
  const Response second = start();
  EXPECT_EQ(second.error, "managed core still running; stop it before starting another");
  {
    auto cores = table();
    ASSERT_NE(cores.find(pid), nullptr);
    EXPECT_TRUE(cores.find(pid)->guard.has_value());
  }
  EXPECT_EQ(filters(), 6u);
  calls().wait_for_process = &WaitForSingleObject;
  EXPECT_TRUE(stop(pid).ok);
}

// A lost guard whose core cannot be stopped: the kill-on-close job is the
// last resort, and the record stays for the reaping that follows.
TEST_F(CoreLaunchTest, ALostGuardWhoseCoreCannotBeStoppedClosesItsJob) {
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const DWORD pid = *started.pid;
  const auto ids = testing::read_wfp_view(dir_.path()).of_kind("filter");
  ASSERT_FALSE(ids.empty());
  // Deleted, as another administrator tool would: lost at the first check.
  write_file(dir_ / L"tamper.txt", "delete " + ids.front().get("id") + "\n");
  calls().terminate_process = [](HANDLE, UINT) -> BOOL {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  };
  HANDLE process = nullptr;
  {
    auto cores = table();
    check_guards(cores);
    ASSERT_NE(cores.find(pid), nullptr);
    EXPECT_FALSE(cores.find(pid)->job.valid());
    process = cores.find(pid)->child.process.get();
    EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);  // ended with its job
  }
  const std::string text = log();
  EXPECT_NE(text.find("] ipv6-guard: lost pid=" + std::to_string(pid) + " error="), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\\] ipv6-guard: stop failed pid=" + std::to_string(pid) +
                                                 " error=.*\\(os error 6\\); closing core job\n")))
      << text;
}

// Another program holding the engine's lock past the session's wait says
// nothing about the filters: the first check that cannot read them only
// says so, a check that can starts over, and only a second unanswered check
// in a row counts the guard as lost and stops the core.
TEST_F(CoreLaunchTest, AGuardTheEngineCannotConfirmIsLostOnlyAtTheSecondCheck) {
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const DWORD pid = *started.pid;
  HANDLE process = nullptr;
  {
    auto cores = table();
    process = cores.find(pid)->child.process.get();
  }
  auto engine_held = [this] {
    for (const auto& s : testing::read_wfp_view(dir_.path()).of_kind("session")) {
      if (s.get("txn") == "write") return true;
    }
    return false;
  };
  const std::string timeout = "filter-verify: WFP error=0x80320012";
  const std::string inconclusive =
      "] ipv6-guard: verify inconclusive pid=" + std::to_string(pid) + " error=" + timeout + "; checking again\n";
  auto count = [this](const std::string& needle) {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  {
    testing::ChildProcess busy(testing::bin_folder() / L"guard_holder.exe", {L"--hold-transaction"}, dir_.path());
    ASSERT_TRUE(testing::eventually(engine_held, 15000));
    check_guards_now();
    EXPECT_EQ(count(inconclusive), 1u) << log();
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  ASSERT_TRUE(testing::eventually([&] { return !engine_held(); }));
  check_guards_now();  // confirmed: starts over
  EXPECT_EQ(count(inconclusive), 1u);

  testing::ChildProcess busy(testing::bin_folder() / L"guard_holder.exe", {L"--hold-transaction"}, dir_.path());
  ASSERT_TRUE(testing::eventually(engine_held, 15000));
  check_guards_now();
  EXPECT_EQ(count(inconclusive), 2u) << log();
  EXPECT_EQ(count("] ipv6-guard: lost pid="), 0u) << log();
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  check_guards_now();
  EXPECT_EQ(
      count("] ipv6-guard: lost pid=" + std::to_string(pid) + " error=" + timeout + "; stopping unprotected core\n"),
      1u)
      << log();
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
}

// A guard's release may wait for the engine, which another program may hold:
// it happens outside the table's lock, so that "tun-status" (and every
// other command) is answered meanwhile.
TEST_F(CoreLaunchTest, AReleaseThatWaitsForTheEngineHoldsNoCommand) {
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const DWORD pid = *started.pid;
  testing::ChildProcess busy(testing::bin_folder() / L"guard_holder.exe", {L"--hold-transaction"}, dir_.path());
  ASSERT_TRUE(testing::eventually(
      [this] {
        for (const auto& s : testing::read_wfp_view(dir_.path()).of_kind("session")) {
          if (s.get("txn") == "write") return true;
        }
        return false;
      },
      15000));
  std::thread stopping([this, pid] { EXPECT_TRUE(stop(pid).ok); });
  // The core is gone and its record with it; its guard's release waits.
  ASSERT_TRUE(testing::eventually([this, pid] { return table().find(pid) == nullptr; }, 10000));
  EXPECT_EQ(status(pid).error, "guarded core not running");
  const bool released_meanwhile = log().find("] ipv6-guard: released filters=") != std::string::npos;
  stopping.join();
  EXPECT_FALSE(released_meanwhile) << "the release did not wait, or the status waited for it";
  EXPECT_NE(log().find("] ipv6-guard: released filters="), std::string::npos) << log();
}

// The service's stop sequence: a core it cannot confirm ended is said so,
// and its kill-on-close job ends it when the table is emptied; every record
// goes, guard and all.
TEST_F(CoreLaunchTest, TheServiceStopEndsEveryCoreAndClosesTheJobOfOneItCannotEnd) {
  struct Case {
    const char* name;
    void (*arrange)(SupervisionCalls& calls);
    const char* line;  // after "service-stop: ", {pid} standing for the core's
  };
  const Case cases[] = {
      {"terminated", [](SupervisionCalls&) {}, "core exited pid={pid}"},
      {"termination refused",
       [](SupervisionCalls& calls) {
         calls.terminate_process = [](HANDLE, UINT) -> BOOL {
           SetLastError(ERROR_INVALID_HANDLE);
           return FALSE;
         };
       },
       "pid={pid} error=.* \\(os error 6\\); closing kill-on-close job"},
      {"exit unreadable",
       [](SupervisionCalls& calls) {
         calls.wait_for_process = [](HANDLE, DWORD) -> DWORD {
           SetLastError(ERROR_ACCESS_DENIED);
           return WAIT_FAILED;
         };
       },
       "pid={pid} error=.* \\(os error 5\\); closing kill-on-close job"},
      {"termination that does not take",
       [](SupervisionCalls& calls) { calls.terminate_process = [](HANDLE, UINT) -> BOOL { return TRUE; }; },
       "pid={pid} error=process still running after terminate; closing kill-on-close job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response started = start();
    ASSERT_TRUE(started.ok) << started.error.value_or("");
    const DWORD pid = *started.pid;
    HANDLE watched = nullptr;
    {
      auto cores = table();
      ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), cores.find(pid)->child.process.get(), GetCurrentProcess(),
                                  &watched, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
    }
    const win::UniqueHandle process(watched);
    c.arrange(calls());

    supervisor_.stop_all();

    calls() = SupervisionCalls();
    EXPECT_EQ(table_size(), 0u);
    EXPECT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0) << "the core outlived the stop";
    EXPECT_EQ(filters(), 0u);
    // The core had ended (by its job's closing, when it would not stop)
    // before its guard's session closed: never a moment unguarded.
    FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) << GetLastError();
    const unsigned long long exit_time =
        (static_cast<unsigned long long>(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
    const std::string closes = read_file(dir_ / L"closes.txt");
    const auto last = closes.rfind("close ", closes.size() >= 2 ? closes.size() - 2 : 0);
    ASSERT_NE(last, std::string::npos) << closes;
    EXPECT_LE(exit_time, std::stoull(closes.substr(last + 6))) << "the guard went before the core";
    const std::string line = std::regex_replace(std::string(c.line), std::regex("\\{pid\\}"), std::to_string(pid));
    EXPECT_TRUE(std::regex_search(log(), std::regex("\\] service-stop: " + line + "\n"))) << log();
  }
}

// A listed core that has exited by itself: "tarn-stop" confirms the exit
// without terminating anything (its pid may already be another process's)
// and removes the record.
TEST_F(CoreLaunchTest, StoppingAListedCoreThatHasExitedConfirmsWithoutTerminating) {
  write_file(dir_ / L"script.txt", "exit:7\n");
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const DWORD pid = *started.pid;
  {
    auto cores = table();
    ASSERT_EQ(WaitForSingleObject(cores.find(pid)->child.process.get(), 10000), WAIT_OBJECT_0);
  }
  calls().terminate_process = [](HANDLE, UINT) -> BOOL {
    ADD_FAILURE() << "an exited core was terminated";
    return TRUE;
  };
  const Response stopped = stop(pid);
  EXPECT_TRUE(stopped.ok) << stopped.error.value_or("");
  EXPECT_EQ(stopped.pid, pid);
  EXPECT_EQ(stopped.exit_confirmed, true);
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(filters(), 0u);
  EXPECT_TRUE(std::regex_search(
      log(), std::regex("\\] tarn-stop: exit-confirmed pid=" + std::to_string(pid) + " elapsedMs=\\d+\n")))
      << log();
}

// "tun-status" reaps before it answers: a core that exited since the
// reaper's last pass has its guard released first, and the answer is that
// it has none. The reaper is kept blind to the exit, so the status alone
// can have seen it.
DWORD g_status_thread = 0;

TEST_F(CoreLaunchTest, StatusReapsAnExitedCoreBeforeItAnswers) {
  write_file(dir_ / L"script.txt", "exit:0\n");
  g_status_thread = GetCurrentThreadId();
  calls().wait_for_process = [](HANDLE process, DWORD timeout_ms) -> DWORD {
    return GetCurrentThreadId() == g_status_thread ? WaitForSingleObject(process, timeout_ms) : WAIT_TIMEOUT;
  };
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const DWORD pid = *started.pid;
  {
    auto cores = table();
    ASSERT_EQ(WaitForSingleObject(cores.find(pid)->child.process.get(), 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(cores.find(pid)->guard.has_value());
  }
  EXPECT_EQ(status(pid).error, "core has no IPv6 guard");
  EXPECT_EQ(filters(), 0u);
  const std::string text = log();
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\\] tarn-reap: pid=" + std::to_string(pid) + " status=exit code: 0; releasing IPv6 guard\n")))
      << text;
  EXPECT_EQ(text.find("ipv6-guard: verify failed"), std::string::npos);
}

// "tarn-start: spawned …" reports a launch that has happened: it is not
// written before the core has been resumed in its job.
std::filesystem::path g_log_at_resume;
bool g_spawned_before_resume = false;
TEST_F(CoreLaunchTest, TheSpawnedLineFollowsTheLaunchItReports) {
  g_log_at_resume = dir_ / L"nimbrook" / L"tun-helper.log";
  g_spawned_before_resume = false;
  calls().resume_thread = [](HANDLE thread) -> DWORD {
    g_spawned_before_resume = read_file(g_log_at_resume).find("tarn-start: spawned") != std::string::npos;
    return ResumeThread(thread);
  };
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  EXPECT_FALSE(g_spawned_before_resume);
  EXPECT_NE(log().find("] tarn-start: spawned nb-core pid=" + std::to_string(*started.pid)), std::string::npos)
      << log();
}

// The guard's application id is the kernel's name of the core's image: no
// "app id differs" line for a core launched as usual. A guard whose id names
// another file says so, once to the Application log, and the start goes on.
TEST_F(CoreLaunchTest, TheGuardsAppIdIsTheCoresImage) {
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  EXPECT_EQ(log().find("app id differs"), std::string::npos) << log();
  {
    auto cores = table();
    ManagedCore& core = *cores.find(*started.pid);
    ASSERT_TRUE(core.guard.has_value());
    EXPECT_EQ(image_differs_from_app_id(*core.guard, core.child.process.get()), std::nullopt);
    core.guard->app_id = "\\device\\harddiskvolume9\\elsewhere\\nb-core.exe";
    const auto differs = image_differs_from_app_id(*core.guard, core.child.process.get());
    ASSERT_TRUE(differs.has_value());
    EXPECT_EQ(*differs, win::to_utf8(testing::expected_app_id(core_)));
  }
}

int g_mismatch_events = 0;
HANDLE WINAPI any_source(LPCWSTR, LPCWSTR) { return reinterpret_cast<HANDLE>(0x4242); }
BOOL WINAPI count_mismatch(HANDLE, WORD, WORD, DWORD event, PSID, WORD, DWORD, LPCWSTR*, LPVOID) {
  g_mismatch_events += event == static_cast<DWORD>(ServiceEvent::app_id_mismatch) ? 1 : 0;
  return TRUE;
}
BOOL WINAPI no_source(HANDLE) { return TRUE; }

// An engine whose id would not name the core's image: each start says so in
// the log, the first also in the Application log, and the core runs.
TEST_F(CoreLaunchTest, AnAppIdThatIsNotTheImageIsToldOnce) {
  const testing::ScopedSeam events(event_log_calls(), {&any_source, &count_mismatch, &no_source});
  g_mismatch_events = 0;
  write_file(dir_ / L"appid.txt", "\\device\\harddiskvolume9\\elsewhere\\nb-core.exe\n");
  for (int i = 0; i < 2; ++i) {
    const Response started = start();
    ASSERT_TRUE(started.ok) << started.error.value_or("");
    EXPECT_TRUE(stop(*started.pid).ok);
  }
  const std::string line =
      "] ipv6-guard: app id differs from the core's image: "
      "id=\\device\\harddiskvolume9\\elsewhere\\nb-core.exe image=" +
      win::to_utf8(testing::expected_app_id(core_)) + "\n";
  std::size_t lines = 0;
  for (auto at = log().find(line); at != std::string::npos; at = log().find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log();
  EXPECT_EQ(g_mismatch_events, 1);
}

// One account starts at most twenty times a minute, whatever became of the
// starts; the refusal changes nothing and goes through the refusal bound.
TEST_F(CoreLaunchTest, AnAccountStartsAtMostTwentyTimesAMinute) {
  Request request;
  request.cmd = "tarn-start";
  request.args = {"--tun_mode"};
  const ClientIdentity cycling{7, 1, "HOST\\cycler", "S-1-5-21-7-7-7-1001"};
  const Response first = launch(request, cycling);
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  for (int i = 1; i < 20; ++i) {
    EXPECT_EQ(launch(request, cycling).error, "managed core still running; stop it before starting another") << i;
  }
  const Response refused = launch(request, cycling);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(std::regex_match(*refused.error,
                               std::regex("tarn-start: too many starts from this account; try again in (59|60) s")))
      << *refused.error;
  EXPECT_EQ(table_size(), 1u);
  // Another account is judged on its own.
  EXPECT_EQ(launch(request, {8, 1, "HOST\\other", "S-1-5-21-7-7-7-1002"}).error,
            "managed core still running; stop it before starting another");
  // Nineteen refusals have filled the refusal bound's window: the last
  // refusal is held back with them, never written outright.
  EXPECT_EQ(log().find("too many starts"), std::string::npos) << log();
}

// A user who holds the core open, denying others, fails every start; each
// refusal's entries, the system's error with its call among them, go
// through the refusal bound, so a flood of such starts writes a bounded
// number of lines.
TEST_F(CoreLaunchTest, RefusalsOfAHeldCoreAreBounded) {
  win::UniqueFile holder(CreateFileW(core_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.valid());
  Request request;
  request.cmd = "tarn-start";
  request.args = {"--tun_mode"};
  for (int i = 0; i < 18; ++i) {
    const ClientIdentity client{7, 1, "HOST\\user", "S-1-5-21-9-9-9-" + std::to_string(i)};
    EXPECT_EQ(launch(request, client).error,
              "nb-core is being changed by another program: " + win::to_utf8(core_.native()));
  }
  const std::string text = log();
  std::size_t refusals = 0;
  for (auto at = text.find("] tarn-start: nb-core is being changed"); at != std::string::npos;
       at = text.find("] tarn-start: nb-core is being changed", at + 1)) {
    ++refusals;
  }
  // Two entries a refusal (who asked, why), twenty entries in any 10 s.
  EXPECT_EQ(refusals, 10u) << text;
  EXPECT_EQ(table_size(), 0u);
}

// The core inherits its three standard handles and nothing else of the
// helper's, though the helper holds inheritable ones.
TEST_F(CoreLaunchTest, TheCoreInheritsOnlyItsStandardHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  win::UniqueFile secret(CreateFileW((dir_ / L"not-for-the-core.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                     &inheritable, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(secret.valid());
  const auto value = reinterpret_cast<std::uintptr_t>(secret.get());
  write_file(dir_ / L"script.txt", "handle:" + std::to_string(value) + "\nrun\n");
  const Response started = start();
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const auto record = dir_ / (L"record-" + std::to_wstring(*started.pid) + L".txt");
  ASSERT_TRUE(testing::file_eventually_contains(record, "handle="));
  EXPECT_EQ(read_file(record).find("not-for-the-core"), std::string::npos) << read_file(record);
  EXPECT_TRUE(stop(*started.pid).ok);
}

// The reaper runs under its own name, where the system keeps thread names.
TEST_F(CoreLaunchTest, TheReaperThreadIsNamed) {
  ASSERT_TRUE(supervisor_.ensure_reaper().ok());
  const auto names = testing::thread_names();
  if (names.empty()) GTEST_SKIP() << "this system keeps no thread names";
  EXPECT_NE(std::find(names.begin(), names.end(), L"tun-core-reaper"), names.end());
}

}  // namespace
}  // namespace zel
