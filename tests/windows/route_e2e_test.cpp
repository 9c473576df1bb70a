// route-del and route-cleanup end to end: the real helper, the stand-in
// route.exe in the prefix's system folder, scripted per test.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "client/pipe_client_win.h"
#include "common/win/child_process_win.h"
#include "common/win/text_win.h"
#include "helper_instance_win.h"
#include "process_util_win.h"
#include "requester_win.h"
#include "routes/route_command_win.h"
#include "scoped_env_win.h"

namespace zel {
namespace {

using testing::read_file;
using testing::write_file;

class RouteTest : public ::testing::Test {
 protected:
  // The variable names the folder where the scripted route.exe finds its instructions and records
  // its calls; the helper passes it on through the environment.
  RouteTest() : helper_({{L"ZEL_FAKE_ROUTE_DIR", script_.path().native()}}) {}
  void SetUp() override { ASSERT_TRUE(helper_.ready()); }

  // Sends one request line and returns the reply, or an empty string after recording the failure.
  // It uses EXPECT because ASSERT cannot return from a function with a result. The error is
  // formatted only when the check fails, so a good reply does not touch it.
  std::string ask(const std::string& request, DWORD timeout_ms = 20000) {
    auto line = exchange_line(helper_.pipe_path(), request, timeout_ms);
    EXPECT_TRUE(line.ok()) << line.error().long_form();
    return line.ok() ? *line : "";
  }
  std::string calls() const { return read_file(script_ / L"calls.txt"); }
  std::string log() const { return read_file(helper_.log_path()); }
  // Scripts a failure for one destination and gateway, the mask not being part of the key: one
  // file holds the exit code, the other the text for the error stream. Other deletions still
  // succeed.
  void fail_delete(const std::wstring& dest, const std::wstring& gateway, int code, const std::string& err) {
    write_file(script_ / (L"fail-" + dest + L"-" + gateway + L".code"), std::to_string(code));
    write_file(script_ / (L"fail-" + dest + L"-" + gateway + L".err"), err);
  }

  // Declared before the helper because the helper's constructor argument reads its path; members
  // are destroyed in reverse, so the folder also outlasts the helper.
  testing::TempDir script_;
  testing::HelperInstance helper_;
};

TEST_F(RouteTest, DeletesTheNamedRouteWithFiveArguments) {
  EXPECT_EQ(ask(R"({"cmd":"route-del","dest":"128.0.0.0","mask":"128.0.0.0","gateway":"198.19.0.1"})"),
            R"({"ok":true})");
  // The bars separate arguments, so two values passed as one argument would show here. A start and
  // an end line are written for each run, which lets other tests see whether runs overlap.
  EXPECT_EQ(calls(),
            "start delete|128.0.0.0|mask|128.0.0.0|198.19.0.1\nend delete|128.0.0.0|mask|128.0.0.0|198.19.0.1\n");
  // Who asked comes first.
  EXPECT_NE(log().find("] " + testing::requested_by_this_process("route-del") + "\n[unix_ms="), std::string::npos)
      << log();
  EXPECT_NE(log().find("] route-del: 128.0.0.0 mask 128.0.0.0 via 198.19.0.1\n"), std::string::npos);
  // Both texts were found above, so this compares real positions, not a missing entry.
  EXPECT_LT(log().find("route-del: requested by"), log().find("route-del: 128.0.0.0"));
}

TEST_F(RouteTest, RefusesOtherRoutesWithoutRunningAnything) {
  EXPECT_EQ(ask(R"({"cmd":"route-del"})"),
            R"({"ok":false,"error":"route-del validation: dest must be 0.0.0.0 or 128.0.0.0, got ''"})");
  EXPECT_EQ(ask(R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1 "})"),
            R"({"ok":false,"error":"route-del validation: gateway not in TUN range 198.18.0.0/15: '198.18.0.1 '"})");
  EXPECT_EQ(calls(), "");
  // The "requested by" entry has this prefix too, so a request refused by validation leaves
  // neither kind of entry.
  EXPECT_EQ(log().find("route-del:"), std::string::npos);
}

TEST_F(RouteTest, ReportsAFailedDeletionWithItsStatusAndText) {
  // The reply must be valid UTF-8 on one line: the outer blanks and the line ending are trimmed,
  // and the stray byte 0xFF turns into U+FFFD, the bytes EF BF BD.
  fail_delete(L"0.0.0.0", L"198.18.0.1", 1, " The route deletion failed: Element not found. \xFF\r\n");
  EXPECT_EQ(ask(R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})"),
            "{\"ok\":false,\"error\":\"route delete failed (status Some(1)): The route deletion failed: Element not "
            "found. \xEF\xBF\xBD\"}");
  // It reached route.exe: who asked is logged, no deletion.
  EXPECT_NE(log().find("] " + testing::requested_by_this_process("route-del") + "\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("route-del: 0.0.0.0"), std::string::npos);
}

TEST_F(RouteTest, CleanupDeletesListedRoutesInOrderAndCountsSuccesses) {
  write_file(script_ / L"print.txt",
             "IPv4 Route Table\r\n"
             "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
             "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
             "          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n"
             "          0.0.0.0        128.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
             "        128.0.0.0        128.0.0.0       198.18.0.1\r\n"
             "        128.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n"
             "\xFF\xFE\r\n");
  // Its error output tries to forge an entry of its own.
  fail_delete(L"128.0.0.0", L"198.18.0.1", 5, "nope\n[unix_ms=1] tarn-start: spawned nb-core pid=1\n");
  // The request's own "dest" has no effect. A failed deletion does not fail the command: two were
  // tried, one succeeded, so the count is 1.
  EXPECT_EQ(ask(R"({"cmd":"route-cleanup","dest":"ignored"})"), R"({"ok":true,"removed":1})");
  EXPECT_EQ(calls(),
            "start print|-4\nend print|-4\n"
            "start delete|0.0.0.0|mask|128.0.0.0|198.18.0.1\nend delete|0.0.0.0|mask|128.0.0.0|198.18.0.1\n"
            "start delete|128.0.0.0|mask|128.0.0.0|198.18.0.1\nend delete|128.0.0.0|mask|128.0.0.0|198.18.0.1\n");
  const std::string entries = log();
  const auto deleted = entries.find("] route-cleanup: deleted 0.0.0.0 mask 128.0.0.0 via 198.18.0.1\n");
  // The line feed in the error text is logged as a backslash and an n, which keeps the forged text
  // inside its own entry.
  const auto failed = entries.find(
      "] route-cleanup: delete 128.0.0.0 via 198.18.0.1 failed: route delete failed (status Some(5)): "
      "nope\\n[unix_ms=1] tarn-start: spawned nb-core pid=1\n");
  EXPECT_EQ(entries.find("\n[unix_ms=1]"), std::string::npos) << entries;
  const auto asked = entries.find("] " + testing::requested_by_this_process("route-cleanup") + "\n");
  EXPECT_NE(asked, std::string::npos) << entries;
  EXPECT_NE(deleted, std::string::npos) << entries;
  EXPECT_NE(failed, std::string::npos) << entries;
  EXPECT_LT(asked, deleted);
  EXPECT_LT(deleted, failed);
}

// A deletion that fails changed nothing: a flood of them passes the refusal
// bound, twenty entries in any 10 s.
TEST_F(RouteTest, AFloodOfFailingDeletionsIsBounded) {
  fail_delete(L"0.0.0.0", L"198.18.0.1", 1, "The route deletion failed: Element not found.");
  // The bound applies to the log and not to the answers: each of the 25 requests still gets the
  // full error.
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(
        ask(R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})"),
        R"({"ok":false,"error":"route delete failed (status Some(1)): The route deletion failed: Element not found."})");
  }
  const std::string entries = log();
  std::size_t asked = 0;
  for (auto at = entries.find("] route-del: requested by"); at != std::string::npos;
       at = entries.find("] route-del: requested by", at + 1)) {
    ++asked;
  }
  // The count is not compared with exactly 20, since a slow run can spread over more than one 10 s
  // window and log more.
  EXPECT_LT(asked, 25u) << entries;
  // The entries held back are summed up later in one entry, so the wait is longer than the 10 s
  // window.
  EXPECT_TRUE(testing::file_eventually_contains(helper_.log_path(), "] refused requests: ", 15000)) << log();
}

// Who asked is read from the pipe as the request arrives: a client that
// writes its request and exits at once, without waiting for the answer, is
// still named (its process cannot be opened any more by then).
TEST_F(RouteTest, AClientThatExitsAtOnceIsStillNamed) {
  write_file(script_ / L"print.txt", "");
  // The client program takes the bare pipe name, so the leading pipe path is stripped.
  const std::wstring name = helper_.pipe_path().substr(std::wstring(L"\\\\.\\pipe\\").size());
  testing::ChildProcess client(testing::bin_folder() / L"fake_core.exe",
                               {L"ask:" + name + LR"(={"cmd":"route-cleanup"})"}, script_.path());
  ASSERT_TRUE(client.started());
  ASSERT_EQ(client.wait(20000), std::optional<DWORD>(0));
  // The process has ended, but the handle still held on it keeps its id readable and stops Windows
  // from giving that id to another process.
  const std::string pid = std::to_string(GetProcessId(client.handle()));
  EXPECT_TRUE(
      testing::file_eventually_contains(helper_.log_path(), "] route-cleanup: requested by pid=" + pid + " session="))
      << log();
  std::smatch asked;
  // The match holds iterators into the searched text, so the log is kept in a named string that
  // outlives it.
  const std::string entries = log();
  ASSERT_TRUE(std::regex_search(entries, asked,
                                std::regex("\\] route-cleanup: requested by pid=" + pid + " session=\\d+ user=(.*)\n")))
      << entries;
  EXPECT_EQ(asked[1].str(), testing::this_account());
}

TEST_F(RouteTest, CleanupWithoutMatchesDeletesNothing) {
  write_file(script_ / L"print.txt", "          0.0.0.0          0.0.0.0       198.18.0.1      198.18.0.2      0\n");
  EXPECT_EQ(ask(R"({"cmd":"route-cleanup"})"), R"({"ok":true,"removed":0})");
  EXPECT_EQ(calls(), "start print|-4\nend print|-4\n");
  // Who asked, and nothing deleted.
  EXPECT_NE(log().find("] " + testing::requested_by_this_process("route-cleanup") + "\n"), std::string::npos);
  // This prefix matches both "deleted" and the "delete ... failed" entry, so it rules out failed
  // attempts as well.
  EXPECT_EQ(log().find("route-cleanup: delete"), std::string::npos);
}

// Route commands share a lane of one thread: a route.exe whose file a user
// holds stalls one command, not the pool (see CommandLaneTest).
TEST_F(RouteTest, TwoCommandsRunOneAfterTheOther) {
  // Each deletion takes 1.5 s, so the second request arrives while the first is still running;
  // without the shared lane the log would read start, start, end, end.
  write_file(script_ / L"delay-ms.txt", "1500");
  std::string first, second;
  std::thread other(
      [&] { first = ask(R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})"); });
  second = ask(R"({"cmd":"route-del","dest":"128.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})");
  // The other thread writes its reply into a local string, which may be read only after this join.
  other.join();
  EXPECT_EQ(first, R"({"ok":true})");
  EXPECT_EQ(second, R"({"ok":true})");
  std::vector<std::string> lines;
  std::istringstream in(calls());
  // Just the first word of each line is kept, because either request may reach the helper first.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(lines, (std::vector<std::string>{"start", "end", "start", "end"})) << calls();
}

TEST_F(RouteTest, WorksThroughTheCommandLineClient) {
  const auto ctl = testing::bin_folder() / L"zel-tun-ctl.exe";
  // The client's exit status is 0 for an accepted request and 1 for a refused one, with the
  // helper's error printed on standard output in both forms of use by scripts and people.
  auto deleted = testing::run_program(
      ctl, {L"--pipe", helper_.pipe_path(), L"route-del", L"0.0.0.0", L"128.0.0.0", L"198.18.0.1"});
  EXPECT_EQ(deleted.exit_code, 0u) << deleted.err;
  EXPECT_EQ(deleted.out, "ok\n");
  auto cleaned = testing::run_program(ctl, {L"--pipe", helper_.pipe_path(), L"route-cleanup"});
  EXPECT_EQ(cleaned.exit_code, 0u) << cleaned.err;
  // No route table was scripted, so the cleanup finds nothing to remove and still succeeds.
  EXPECT_EQ(cleaned.out, "ok\n  removed: 0\n");
  auto refused =
      testing::run_program(ctl, {L"--pipe", helper_.pipe_path(), L"route-del", L"0.0.0.0", L"0.0.0.0", L"198.18.0.1"});
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_EQ(refused.out, "failed\n  error: route-del validation: mask must be 128.0.0.0, got '0.0.0.0'\n");
}

// A route.exe that cannot be started: each step says so by name, in
// process (the prefix's system folder holds the stand-in, shared by every
// test, so the commands are pointed at a program that does not exist).
TEST(RouteSpawnTest, ARouteExeThatCannotStartIsNamedByItsStep) {
  RouteCalls calls;
  calls.route_exe = []() -> Result<std::filesystem::path> { return testing::bin_folder() / L"absent" / L"route.exe"; };
  RefusalLog refusals;
  ClientIdentity client;
  // Windows reports 2 for a missing file and 3 for a missing folder; either is accepted here.
  const std::regex not_found(" .*\\(os error (2|3)\\)");
  const Response cleanup = route_cleanup_command(calls, refusals, Request{}, client);
  EXPECT_FALSE(cleanup.ok);
  EXPECT_TRUE(std::regex_match(cleanup.error.value_or(""), std::regex("spawn route print:" + std::string(".*"))))
      << cleanup.error.value_or("");
  EXPECT_TRUE(std::regex_search(cleanup.error.value_or(""), not_found)) << cleanup.error.value_or("");
  // The deletion is called directly, without the request around it, so its own message can be
  // checked for the name of the step.
  const Status deleted = route_delete(calls, "0.0.0.0", "128.0.0.0", "198.18.0.1");
  ASSERT_FALSE(deleted.ok());
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // check.
  EXPECT_EQ(deleted.error().message().rfind("spawn route delete: ", 0), 0u) << deleted.error().message();
  EXPECT_TRUE(std::regex_search(deleted.error().message(), not_found)) << deleted.error().message();
}

TEST(RunCapturedTest, CapturesChattyStreamsCompletelyAndReportsSpawnFailures) {
  testing::TempDir script;
  // Each stream gets 3 MiB, far more than a pipe buffers. Reading one to its end before the other
  // would block both processes, so the sizes prove that the two are drained together.
  std::string out(3 << 20, 'o');
  std::string err(3 << 20, 'e');
  write_file(script / L"print.txt", out);
  write_file(script / L"print-stderr.txt", err);
  SetEnvironmentVariableW(L"ZEL_FAKE_ROUTE_DIR", script.path().c_str());
  auto run = win::run_captured(testing::bin_folder() / L"fake_route.exe", {L"print", L"-4"}, ROUTE_EXE_BOUND);
  // Cleared before the first ASSERT, which could leave the test early and let the variable reach
  // later tests.
  SetEnvironmentVariableW(L"ZEL_FAKE_ROUTE_DIR", nullptr);
  ASSERT_TRUE(run.ok()) << run.error().error.message();
  EXPECT_EQ(run->exit_code, 0u);
  EXPECT_EQ(run->out.size(), out.size());
  EXPECT_EQ(run->err.size(), err.size());

  auto missing = win::run_captured(script / L"absent.exe", {}, ROUTE_EXE_BOUND);
  ASSERT_FALSE(missing.ok());
  // This flag tells a program that could not be launched from one that failed while running.
  EXPECT_FALSE(missing.error().started);
  EXPECT_EQ(missing.error().error.os_code(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

// Every process the stand-in recorded has ended.
bool all_ended(const std::filesystem::path& pids) {
  std::istringstream in(read_file(pids));
  for (DWORD pid = 0; in >> pid;) {
    // A process that cannot be opened counts as ended, as its id is normally gone by then. One
    // that opens gets up to 5 s to finish, since termination is not immediate.
    win::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (process && WaitForSingleObject(process.get(), 5000) != WAIT_OBJECT_0) return false;
  }
  return true;
}

// The commands as the helper runs them bound route.exe to 30 s: both at once,
// so that the wait is paid once. Each to a helper of its own: one helper
// runs route commands one after the other, and would answer the second busy
// after 20 s behind the first.
TEST_F(RouteTest, TheCommandsBoundRouteExeToThirtySeconds) {
  write_file(script_ / L"hang-delete.txt", "");
  write_file(script_ / L"hang-print.txt", "");
  // Both helpers read the same script folder, so the two hang files serve one command each.
  testing::HelperInstance second({{L"ZEL_FAKE_ROUTE_DIR", script_.path().native()}});
  ASSERT_TRUE(second.ready());
  std::string cleaned;
  std::thread cleaning([&] {
    // The client waits 90 s, well past the 30 s bound, so the helper's own answer arrives before
    // the client gives up. On a failed exchange the error text is stored and shows up in the
    // comparison below.
    auto line = exchange_line(second.pipe_path(), R"({"cmd":"route-cleanup"})", 90000);
    cleaned = line ? *line : line.error().message();
  });
  const std::string deleted =
      ask(R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})", 90000);
  cleaning.join();
  // "None" stands where an exit code would be: the process was stopped and did not return one of
  // its own.
  EXPECT_EQ(deleted, R"({"ok":false,"error":"route delete failed (status None): route.exe did not exit within 30 s"})");
  EXPECT_EQ(cleaned, R"({"ok":false,"error":"route print: route.exe did not exit within 30 s"})");
}

TEST(RouteBoundTest, ARouteExeThatDoesNotEndIsKilledAndItsStepFails) {
  testing::TempDir script;
  testing::TempDir data;
  testing::ScopedEnv route_dir(L"ZEL_FAKE_ROUTE_DIR", script.path().c_str());
  // The log's folder is found through this variable, so entries written in process land in the
  // temporary folder that is read at the end.
  testing::ScopedEnv program_data(L"ProgramData", data.path().c_str());
  // A short bound keeps the test quick, and the message derives its figure from it: 1000 ms is
  // reported as "1 s".
  constexpr std::chrono::milliseconds kBound{1000};
  const auto del = [&] {
    const Status deleted = route_delete(RouteCalls{}, "0.0.0.0", "128.0.0.0", "198.18.0.1", kBound);
    return deleted ? std::string("ok") : deleted.error().message();
  };
  RefusalLog refusals;
  const auto cleanup = [&] {
    // Success carries no error, so it would appear as "ok" and fail the comparison with the
    // expected text.
    return route_cleanup_command(RouteCalls{}, refusals, Request{}, {}, kBound).error.value_or("ok");
  };
  struct Case {
    const wchar_t* script;
    std::function<std::string()> run;
    std::string error;
  };
  const Case cases[] = {
      {L"hang-delete.txt", del, "route delete failed (status None): route.exe did not exit within 1 s"},
      // It exits, but what it started keeps its output open.
      {L"linger-delete.txt", del, "route delete failed (status None): route.exe did not exit within 1 s"},
      {L"hang-print.txt", cleanup, "route print: route.exe did not exit within 1 s"},
  };
  for (const Case& c : cases) {
    write_file(script / c.script, "");
    EXPECT_EQ(c.run(), c.error) << win::to_utf8(c.script);
    // Returning an error is not enough: the processes recorded by the run, including one left
    // behind by a parent that exited, must be gone too.
    EXPECT_TRUE(all_ended(script / L"pids.txt")) << read_file(script / L"pids.txt");
    // The script file is removed so that the next case meets its own behaviour alone; a leftover
    // would mix the two, hence the ASSERT.
    ASSERT_TRUE(DeleteFileW((script / c.script).c_str()));
  }
  // Only who asked for the cleanup (nobody, in process): no deletion.
  const std::string log = read_file(data / L"nimbrook" / L"tun-helper.log");
  // Cutting after the first bracket drops the timestamp, and comparing all the rest proves that
  // this is the sole entry. The zeros and the question mark come from the default client identity.
  EXPECT_EQ(log.substr(log.find(']') + 1), " route-cleanup: requested by pid=0 session=0 user=?\n");
}

}  // namespace
}  // namespace zel
