// Core supervision end to end: the real helper in console mode launches,
// checks and stops the stand-in core, with the simulated filtering engine.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "client/pipe_client_win.h"
#include "client/response_reader.h"
#include "client_error_tally.h"
#include "common/win/text_win.h"
#include "core/data_path_win.h"
#include "fake_wfp_view_win.h"
#include "helper_instance_win.h"
#include "logging/bounded_log.h"
#include "requester_win.h"

namespace zel {
namespace {

using testing::eventually;
using testing::file_eventually_contains;
using testing::process_alive;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The "[unix_ms=N]" of the first log entry that contains `needle`, or 0.
std::uint64_t logged_at(const std::string& log, const std::string& needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return 0;
  const auto start = log.rfind("[unix_ms=", at);
  return std::stoull(log.substr(start + 9));
}

class CoreSupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(core_path().parent_path());
    std::filesystem::copy_file(testing::bin_folder() / L"fake_core.exe", core_path());
    script("run\n");
    helper_ = std::make_unique<testing::HelperInstance>(std::map<std::wstring, std::wstring>{
        {L"ZEL_HELPER_DEV", L"1"},
        {L"ZEL_NB_CORE", core_path().native()},
        {L"ZEL_FAKE_CORE_DIR", core_dir_.path().native()},
        {L"ZEL_FAKE_WFP_DIR", engine_.path().native()},
    });
    ASSERT_TRUE(helper_->ready()) << helper_->process().err();
  }

  std::filesystem::path core_path() const { return core_dir_ / L"core folder" / L"nb-core.exe"; }
  void script(const std::string& steps) const { write_file(core_dir_ / L"script.txt", steps); }
  std::vector<std::string> record(DWORD pid) const {
    std::ifstream in(core_dir_ / (L"record-" + std::to_wstring(pid) + L".txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string log() const { return read_file(helper_->log_path()); }
  std::size_t filters() const { return testing::read_wfp_view(engine_.path()).of_kind("filter").size(); }

  Response send(const std::string& line) const {
    auto answer = exchange_line(helper_->pipe_path(), line, 20000);
    EXPECT_TRUE(answer.ok()) << answer.error().long_form();
    if (!answer) return error_response("no answer");
    auto response = parse_response(*answer);
    EXPECT_TRUE(response.ok()) << *answer;
    return response ? *response : error_response("unreadable answer");
  }
  DWORD start() const {
    const Response started = send(R"({"cmd":"tarn-start","args":["--tun_mode"]})");
    EXPECT_TRUE(started.ok) << started.error.value_or("");
    return started.pid.value_or(0);
  }
  Response stop(DWORD pid) const { return send(R"({"cmd":"tarn-stop","pid":)" + std::to_string(pid) + "}"); }
  Response status(DWORD pid) const { return send(R"({"cmd":"tun-status","pid":)" + std::to_string(pid) + "}"); }

  TempDir core_dir_;
  TempDir engine_;
  std::unique_ptr<testing::HelperInstance> helper_;
};

TEST_F(CoreSupervisionTest, LaunchesTheCoreWithExactArgumentsGuardedAndStopsIt) {
  script("child:600000\nrun\n");
  // A data path in this account's own profile, with a space.
  auto profile = profile_folder(testing::this_account_sid());
  ASSERT_TRUE(profile.ok()) << profile.error().long_form();
  const std::string data_path = win::to_utf8(profile->native()) + "\\a b\\c";
  std::string escaped;
  for (char c : data_path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const Response started = send(R"({"cmd":"tarn-start","args":["--tun_mode","--data_path",")" + escaped + "\"]}");
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  ASSERT_TRUE(started.pid.has_value());
  EXPECT_EQ(started.ipv6_guard, true);
  const DWORD pid = *started.pid;
  EXPECT_TRUE(file_eventually_contains(helper_->log_path(), "] tarn-start: spawned nb-core pid=" + std::to_string(pid) +
                                                                " bin=" + win::to_utf8(core_path().native()) +
                                                                " ipv6Guard=true\n"));

  ASSERT_TRUE(eventually([&] { return record(pid).size() >= 8; }));
  const std::vector<std::string> seen = record(pid);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"arg=--tun_mode", "arg=--data_path", "arg=" + data_path}));
  EXPECT_EQ(seen[3], "cwd=" + win::to_utf8(core_path().parent_path().native()));
  EXPECT_EQ(seen[4], "exe=" + win::to_utf8(core_path().native()));
  EXPECT_EQ(seen[5], "stdin=char");   // the null device
  EXPECT_EQ(seen[6], "stdout=pipe");  // to the capture
  ASSERT_EQ(seen.size(), 8u);
  const DWORD grandchild = static_cast<DWORD>(std::stoul(seen[7].substr(6)));
  EXPECT_EQ(filters(), 6u);

  const Response ok = status(pid);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.pid, pid);
  EXPECT_EQ(ok.ipv6_guard, true);

  const Response stopped = stop(pid);
  EXPECT_TRUE(stopped.ok) << stopped.error.value_or("");
  EXPECT_EQ(stopped.pid, pid);
  EXPECT_EQ(stopped.exit_confirmed, true);
  EXPECT_FALSE(process_alive(pid));
  // The job takes what the core started with it.
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  EXPECT_EQ(filters(), 0u);
  EXPECT_TRUE(std::regex_search(
      log(), std::regex("\\] tarn-stop: exit-confirmed pid=" + std::to_string(pid) + " elapsedMs=\\d+\n")));

  // The record is gone: the same pid, and pids never launched, are refused.
  for (DWORD other : {pid, DWORD{4}}) {
    EXPECT_EQ(stop(other).error, "pid " + std::to_string(other) + " not started by this service (refused)");
  }
  // Live processes it did not launch, the helper itself among them, still run afterwards.
  const DWORD helper_pid = GetProcessId(helper_->process().handle());
  for (DWORD live : {GetCurrentProcessId(), helper_pid}) {
    EXPECT_EQ(stop(live).error, "pid " + std::to_string(live) + " not started by this service (refused)");
  }
  EXPECT_TRUE(process_alive(helper_pid));
  EXPECT_TRUE(send(R"({"cmd":"ping"})").ok);
  EXPECT_EQ(send(R"({"cmd":"tarn-stop"})").error, "missing pid");
  EXPECT_EQ(status(pid).error, "guarded core not running");
  EXPECT_EQ(send(R"({"cmd":"tun-status"})").error, "guarded core not running");
}

TEST_F(CoreSupervisionTest, StartAndStopLogWhoAskedAndRefusalsLogNothing) {
  // Refused before they reach the system: no new entry at all.
  ASSERT_TRUE(file_eventually_contains(helper_->log_path(), "] listening on "));
  const std::string before = log();
  EXPECT_FALSE(send(R"({"cmd":"tarn-start","args":["--evil"]})").ok);
  EXPECT_FALSE(send(R"({"cmd":"tarn-stop","pid":4})").ok);
  EXPECT_FALSE(send(R"({"cmd":"tarn-stop"})").ok);
  EXPECT_EQ(send(R"({"cmd":"tarn-start","args":)").error.value_or("").rfind("bad json: ", 0), 0u);
  EXPECT_EQ(log(), before);

  const DWORD pid = start();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(stop(pid).ok);
  const std::string entries = log();
  const auto asked_start = entries.find("] " + testing::requested_by_this_process("tarn-start") + "\n");
  const auto spawned = entries.find("] tarn-start: spawned nb-core pid=" + std::to_string(pid));
  const auto asked_stop = entries.find("] " + testing::requested_by_this_process("tarn-stop") + "\n");
  const auto stopped = entries.find("] tarn-stop: exit-confirmed pid=" + std::to_string(pid));
  ASSERT_NE(asked_start, std::string::npos) << entries;
  ASSERT_NE(asked_stop, std::string::npos) << entries;
  EXPECT_LT(asked_start, spawned);
  EXPECT_LT(spawned, asked_stop);
  EXPECT_LT(asked_stop, stopped);
  // Nothing else changed: one entry more per request, the answers as before.
  EXPECT_EQ(entries.find("requested by", stopped), std::string::npos);
}

// A flood of invalid lines from many clients leaves the record of what
// happened before it in the log.
TEST_F(CoreSupervisionTest, AFloodOfClientErrorsCannotWipeTheLog) {
  const DWORD pid = start();
  ASSERT_NE(pid, 0u);
  constexpr int kClients = 32;
  constexpr int kEach = 40;
  std::vector<std::thread> clients;
  // On a loaded machine a client may not get a connection in time: what
  // counts is every line that was sent.
  std::atomic<int> sent{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, &sent] {
      for (int i = 0; i < kEach; ++i) {
        win::UniqueFile pipe;
        for (int attempt = 0; !pipe && attempt < 100; ++attempt) {
          WaitNamedPipeW(helper_->pipe_path().c_str(), 100);
          pipe = testing::open_pipe(helper_->pipe_path());
        }
        if (pipe && testing::write_all(pipe.get(), "{\"cmd\":\"\xff\"}\n")) ++sent;
        testing::read_to_end(pipe.get());
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_GT(sent.load(), kClients * kEach / 2);
  // Every invalid line is either written or counted in a summary, once the
  // window that held it back has ended.
  testing::ClientErrorTally errors;
  EXPECT_TRUE(eventually(
      [&] {
        errors = testing::tally_client_errors(log());
        return errors.written + errors.held == static_cast<std::size_t>(sent.load());
      },
      15000))
      << errors.written << " written, " << errors.held << " held, " << sent.load() << " sent";
  EXPECT_GE(errors.summaries, 1u);
  EXPECT_LE(errors.most_in_10s, 20u);
  const std::string entries = log();
  EXPECT_NE(entries.find("] listening on "), std::string::npos);
  EXPECT_NE(entries.find("] tarn-start: spawned nb-core pid=" + std::to_string(pid)), std::string::npos);
  EXPECT_TRUE(stop(pid).ok);
}

// With a core running every further start is valid but refused: those
// requests go through a bound (at most 20 of their entries in 10 s, the rest
// counted in a summary), while the start and the stop, which change
// something, are always written.
TEST_F(CoreSupervisionTest, AFloodOfRefusedStartsCannotRollTheLogAway) {
  const DWORD pid = start();
  ASSERT_NE(pid, 0u);
  constexpr int kRefused = 60;
  for (int i = 0; i < kRefused; ++i) EXPECT_FALSE(send(R"({"cmd":"tarn-start","args":["--tun_mode"]})").ok);
  EXPECT_TRUE(stop(pid).ok);
  const std::string asked = "] " + testing::requested_by_this_process("tarn-start") + "\n";
  const std::regex summary(R"(\] refused requests: (\d+) more in the last 10 s not logged\n)");
  std::size_t written = 0;
  std::size_t held = 0;
  std::string entries;
  EXPECT_TRUE(eventually(
      [&] {
        entries = log();
        written = 0;
        for (auto at = entries.find(asked); at != std::string::npos; at = entries.find(asked, at + 1)) ++written;
        held = 0;
        for (std::sregex_iterator it(entries.begin(), entries.end(), summary), end; it != end; ++it)
          held += std::stoul((*it)[1].str());
        return written - 1 + held == kRefused;  // the first start was written as a change
      },
      15000))
      << written << " written, " << held << " held";
  EXPECT_LE(written - 1, BoundedLog::LIMIT);
  EXPECT_NE(entries.find("] tarn-start: spawned nb-core pid=" + std::to_string(pid)), std::string::npos);
  EXPECT_NE(entries.find("] tarn-stop: exit-confirmed pid=" + std::to_string(pid)), std::string::npos);
}

TEST_F(CoreSupervisionTest, TwoSimultaneousStartsLaunchOneCore) {
  Response answers[2];
  std::thread racers[2];
  for (int i = 0; i < 2; ++i) {
    racers[i] = std::thread([&, i] { answers[i] = send(R"({"cmd":"tarn-start","args":["--tun_mode"]})"); });
  }
  for (std::thread& racer : racers) racer.join();
  const int winner = answers[0].ok ? 0 : 1;
  ASSERT_TRUE(answers[winner].ok);
  EXPECT_FALSE(answers[1 - winner].ok);
  EXPECT_EQ(answers[1 - winner].error, "managed core still running; stop it before starting another");
  EXPECT_FALSE(answers[1 - winner].pid.has_value());
  EXPECT_TRUE(stop(*answers[winner].pid).ok);
}

TEST_F(CoreSupervisionTest, ACoreThatCrashesIsReapedAndReplaced) {
  script("sleep:200\nexit:0xC0000005\n");
  const DWORD pid = start();
  // The reap line, and the guard's release line right after it.
  const std::regex reaped("\\] tarn-reap: pid=" + std::to_string(pid) +
                          " status=exit code: 0xc0000005; releasing IPv6 guard\n"
                          "\\[unix_ms=\\d+\\] ipv6-guard: released filters=\\[");
  EXPECT_TRUE(eventually([&] { return std::regex_search(log(), reaped); }, 5000)) << log();
  EXPECT_EQ(filters(), 0u);
  EXPECT_EQ(status(pid).error, "core has no IPv6 guard");

  script("run\n");
  const DWORD next = start();
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, pid);
  EXPECT_TRUE(stop(next).ok);
}

TEST_F(CoreSupervisionTest, ALostGuardIsReportedAndTheCoreStoppedAtTheNextCheck) {
  const DWORD pid = start();
  const auto ids = testing::read_wfp_view(engine_.path()).of_kind("filter");
  ASSERT_EQ(ids.size(), 6u);
  const std::string id = ids[5].get("id");
  // Deleted, as another administrator tool would.
  write_file(engine_ / L"tamper.txt", "delete " + id + "\n");

  const std::string missing = "filter-verify: WFP error=0x80320003";
  EXPECT_EQ(status(pid).error, missing);  // reported, but not stopped
  EXPECT_TRUE(process_alive(pid));
  EXPECT_TRUE(file_eventually_contains(helper_->log_path(),
                                       "] ipv6-guard: verify failed pid=" + std::to_string(pid) + " error=" + missing));

  // The reap and the release come in the same pass as the check.
  const std::string lost =
      "] ipv6-guard: lost pid=" + std::to_string(pid) + " error=" + missing + "; stopping unprotected core\n";
  const std::regex stopped("\\] ipv6-guard: lost pid=" + std::to_string(pid) +
                           " error=filter-verify: WFP error=0x80320003; stopping unprotected core\n"
                           "\\[unix_ms=\\d+\\] tarn-reap: pid=" +
                           std::to_string(pid) +
                           " status=exit code: 1; releasing IPv6 guard\n"
                           "\\[unix_ms=\\d+\\] ipv6-guard: released filters=\\[");
  ASSERT_TRUE(eventually([&] { return std::regex_search(log(), stopped); }, 10000)) << log();
  EXPECT_FALSE(process_alive(pid));
  // The check runs about 5 s after the reaper starts, not at the passes in
  // between.
  const std::string text = log();
  const std::uint64_t spawned = logged_at(text, "tarn-start: spawned nb-core pid=" + std::to_string(pid));
  EXPECT_GE(logged_at(text, lost), spawned + 3000);
  EXPECT_EQ(status(pid).error, "core has no IPv6 guard");
}

// An engine that stops or restarts takes every dynamic session's filters
// with it, and its calls answer as a stopped engine: a lost guard at the
// next check, never "inconclusive".
TEST_F(CoreSupervisionTest, AnEngineThatRestartsIsALostGuard) {
  const DWORD pid = start();
  write_file(engine_ / L"tamper.txt", "restart\n");
  const std::regex lost("\\] ipv6-guard: lost pid=" + std::to_string(pid) +
                        " error=filter-verify: WFP error=0x000006ba; stopping unprotected core\n");
  ASSERT_TRUE(eventually([&] { return std::regex_search(log(), lost); }, 10000)) << log();
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5000));
  EXPECT_EQ(log().find("verify inconclusive"), std::string::npos) << log();
}

TEST_F(CoreSupervisionTest, ZelTunCtlStartsChecksAndStops) {
  const auto ctl = testing::bin_folder() / L"zel-tun-ctl.exe";
  const std::wstring pipe = helper_->pipe_path();
  auto started = testing::run_program(ctl, {L"--pipe", pipe, L"start", L"--", L"--tun_mode"});
  ASSERT_EQ(started.exit_code, 0u) << started.err;
  std::smatch pid;
  ASSERT_TRUE(std::regex_match(started.out, pid, std::regex("ok\n  pid: (\\d+)\n  ipv6 guard: on\n"))) << started.out;
  const std::wstring pid_text = win::to_wide(pid[1].str());

  auto checked = testing::run_program(ctl, {L"--pipe", pipe, L"status", pid_text});
  EXPECT_EQ(checked.exit_code, 0u);
  EXPECT_EQ(checked.out, "ok\n  pid: " + pid[1].str() + "\n  ipv6 guard: on\n");
  auto stopped = testing::run_program(ctl, {L"--json", L"--pipe", pipe, L"stop", pid_text});
  EXPECT_EQ(stopped.exit_code, 0u);
  EXPECT_EQ(stopped.out, "{\"ok\":true,\"pid\":" + pid[1].str() + ",\"exit_confirmed\":true}\n");
  auto again = testing::run_program(ctl, {L"--pipe", pipe, L"stop", pid_text});
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_EQ(again.out, "failed\n  error: pid " + pid[1].str() + " not started by this service (refused)\n");
}

}  // namespace
}  // namespace zel
