// zel-tun-ctl.exe as its users meet it: help, exit codes, logs, wait; and
// docs/protocol.md checked against a real helper.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>

#include "client/pipe_client_win.h"
#include "common/win/text_win.h"
#include "core/data_path_win.h"
#include "helper_instance_win.h"
#include "pipe_squatter_win.h"
#include "requester_win.h"
#include "wire_texts.h"

namespace zel {
namespace {

using testing::bin_folder;
using testing::eventually;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// The client straight from the folder of test binaries. Tests that need a sidecar beside the
// client copy it into a folder of their own instead, so that the other runs here never find one.
std::filesystem::path ctl() { return bin_folder() / L"zel-tun-ctl.exe"; }

// Opens, appends and closes within the call: the bytes have reached the file when it returns, and
// no handle of the test's is left to get in the way of a later rename. Binary mode keeps "\n" a
// single byte, which the exact comparisons of output rely on.
void append_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(CtlTest, HelpVersionAndUsageErrors) {
  const auto help = run_program(ctl(), {L"--help"});
  EXPECT_EQ(help.exit_code, 0u);
  EXPECT_EQ(help.err, "");
  // rfind with position 0 can only match at the very start, so a result of 0 means "begins with
  // this text" and anything else is npos. The tests below use the same idiom wherever the end of a
  // message is not fixed.
  EXPECT_EQ(help.out.rfind("usage: zel-tun-ctl ", 0), 0u) << help.out;
  for (const char* documented :
       {"  0  ", "  1  the helper answered ok false", "  2  bad command line", "  3  the helper could not be reached",
        "  logs [--core] [-n N] [--follow]", "  wait [--timeout MS]"}) {
    EXPECT_NE(help.out.find(documented), std::string::npos) << documented;
  }
  EXPECT_EQ(run_program(ctl(), {L"-h"}).out, help.out);

  const auto version = run_program(ctl(), {L"--version"});
  EXPECT_EQ(version.exit_code, 0u);
  EXPECT_EQ(version.out, "zel-tun-ctl 0.1.0\n");

  struct Case {
    std::vector<std::wstring> args;
    // The middle of the message only: the loop puts the program's name before it and the hint to
    // run --help after it, and compares the whole of stderr.
    std::string problem;
  };
  // Some rows fix the order of the checks. `--json` alone is still "no command", because an option
  // does not count as one, and `bogus --help` is refused instead of answered with help, so the
  // command's name has to be known before its usage can be shown.
  const Case refused[] = {
      {{L"--bogus"}, "unknown option --bogus"},
      {{}, "no command"},
      {{L"--json"}, "no command"},
      {{L"logs", L"-n", L"many"}, "-n needs a number of lines"},
      {{L"logs", L"--tail"}, "bad command line for 'logs'"},
      {{L"wait", L"--timeout", L"-1"}, "--timeout needs milliseconds"},
      {{L"wait", L"now"}, "bad command line for 'wait'"},
      {{L"doctor", L"--fix"}, "bad command line for 'doctor'"},
      {{L"ping", L"--pipe"}, "bad command line for 'ping'"},  // a name is missing
      {{L"ping", L"--timeout", L"soon"}, "--timeout needs milliseconds"},
      {{L"bogus", L"--help"}, "unknown command 'bogus'"},
      {{L"report", L"a.txt", L"b.txt"}, "bad command line for 'report'"},
  };
  for (const Case& c : refused) {
    const auto result = run_program(ctl(), c.args);
    EXPECT_EQ(result.exit_code, 2u) << c.problem;
    // A refused command line prints nothing on stdout, so a script that captures the output never
    // takes an error text for an answer.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zel-tun-ctl: " + c.problem + "\nrun zel-tun-ctl --help for the usage\n");
  }
}

TEST(CtlTest, EachCommandShowsItsOwnUsage) {
  const auto help = run_program(ctl(), {L"--help"});
  for (const wchar_t* command : {L"ping", L"logs", L"report", L"start", L"wait"}) {
    // Help is asked for after the command, before it, and after a global option. All three must
    // give the same kind of page, whichever word comes first.
    for (const std::vector<std::wstring>& args :
         {std::vector<std::wstring>{command, L"--help"}, std::vector<std::wstring>{L"-h", command},
          std::vector<std::wstring>{L"--json", command, L"-h"}}) {
      const auto usage = run_program(ctl(), args);
      EXPECT_EQ(usage.exit_code, 0u) << win::to_utf8(command);
      EXPECT_EQ(usage.err, "");
      const std::string name = win::to_utf8(command);
      EXPECT_EQ(usage.out.rfind("usage: zel-tun-ctl [--pipe NAME] [--json] [--timeout MS] " + name, 0), 0u)
          << usage.out;
      // The same description as the full list, and only this command's.
      const std::size_t line = usage.out.find("\n  " + name);
      ASSERT_NE(line, std::string::npos) << usage.out;
      // Cuts out the command's own entry: from the line break before its two-space indent up to
      // the options heading. The piece must occur in the full help byte for byte, so a description
      // changed in one of the two places only fails here.
      const std::size_t end = usage.out.find("\noptions");
      EXPECT_NE(help.out.find(usage.out.substr(line, end - line)), std::string::npos) << usage.out;
    }
  }
  EXPECT_EQ(run_program(ctl(), {L"logs", L"--help"}).out.find("  ping "), std::string::npos);
  // After "--" it is the core's argument, not a request for help.
  const auto start = run_program(
      ctl(), {L"--pipe", L"zel-test-nobody-listens", L"--timeout", L"200", L"start", L"--", L"--tun_mode", L"--help"});
  // Exit code 3 shows that the command line was accepted and the pipe was tried. Had the last
  // `--help` been taken as the client's own option, the run would have printed a usage and ended
  // with 0.
  EXPECT_EQ(start.exit_code, 3u) << start.out;
}

TEST(CtlTest, GlobalOptionsWorkOnEitherSideOfTheCommand) {
  // The process id in the name keeps test programs running at the same time from serving or
  // reaching each other's pipe.
  const std::wstring pipe = L"\\\\.\\pipe\\zel-test-options-" + std::to_wstring(GetCurrentProcessId());
  const std::string answer = "{\"ok\":true,\"pid\":812,\"ipv6_guard\":true}";
  for (const std::vector<std::wstring>& args :
       {std::vector<std::wstring>{L"--json", L"--pipe", pipe, L"status", L"812"},
        std::vector<std::wstring>{L"status", L"812", L"--json", L"--pipe", pipe},
        std::vector<std::wstring>{L"--pipe", pipe, L"status", L"--json", L"812", L"--timeout", L"5000"}}) {
    // A new server for each command line, destroyed at the end of the round, before the next round
    // takes the same pipe name. With --json the client must pass on the answer exactly as it was
    // served, with one line end.
    testing::PipeSquatter server(pipe, answer + "\n");
    ASSERT_TRUE(server.valid());
    const auto status = run_program(ctl(), args);
    EXPECT_EQ(status.exit_code, 0u) << status.err;
    EXPECT_EQ(status.out, answer + "\n");
  }
}

// The client's ProgramData points into a folder of the test; the client has
// no sidecar, so the logs are under the default tag.
class CtlLogsTest : public ::testing::Test {
 protected:
  // The folder is there before each case because the client judges it before it opens a log in it.
  // The cases about a missing folder remove it again themselves.
  void SetUp() override { std::filesystem::create_directories(folder()); }
  std::filesystem::path folder() const { return data_ / L"nimbrook"; }
  std::filesystem::path helper_log() const { return folder() / L"tun-helper.log"; }
  // Under Wine every folder is owned by the Wine user, whom the helper's
  // log-folder rule never trusts: these runs use the development switch,
  // as the helper does there (the refusal itself: TheLogsOfAnUntrustedFolderAreNeverShown).
  std::map<std::wstring, std::wstring> environment() const {
    return {{L"ProgramData", data_.path().native()}, {L"ZEL_HELPER_DEV", L"1"}};
  }
  // Runs `logs` with the given arguments and the development switch on. A case that is about the
  // refusal of a folder must call run_program with an environment of its own instead.
  testing::ProcessResult logs(const std::vector<std::wstring>& args) const {
    std::vector<std::wstring> all{L"logs"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(ctl(), all, environment());
  }

  TempDir data_;
};

// Lines "entry {n}" padded to 50 bytes: 3000 of them span several read blocks.
std::string entries(int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) {
    std::string line = "entry " + std::to_string(n);
    // Each line comes to 50 bytes: "entry 3000" has 10 characters, then 39 dots and the line end.
    // The subtraction is unsigned, so the text before the dots must not be longer than 49
    // characters.
    text += line + std::string(49 - line.size(), '.') + "\n";
  }
  return text;
}

TEST_F(CtlLogsTest, PrintsTheLastLinesOfEitherLog) {
  write_file(helper_log(), entries(1, 3000));
  // Four lines for the client to count: the empty one is a line, and so is the last, though it has
  // no line end. That is why `-n 2` gives "\npartial" below.
  write_file(folder() / L"nb-core-service.log", "core a\ncore b\n\npartial");
  struct Case {
    std::vector<std::wstring> args;
    std::string out;
  };
  // Without -n the last 50 lines are expected, 2951 to 3000. Asking for more lines than there are
  // gives the whole log, and asking for 0 gives nothing but is still a success.
  const Case cases[] = {
      {{}, entries(2951, 3000)},
      {{L"-n", L"2000"}, entries(1001, 3000)},
      {{L"-n", L"5000"}, entries(1, 3000)},
      {{L"-n", L"0"}, ""},
      {{L"--core", L"-n", L"2"}, "\npartial"},
      {{L"-n", L"9", L"--core"}, "core a\ncore b\n\npartial"},
  };
  for (const Case& c : cases) {
    const auto result = logs(c.args);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    // Compared inside EXPECT_TRUE, with only the sizes in the message: EXPECT_EQ would print both
    // texts on a failure, up to 150000 bytes each.
    EXPECT_TRUE(result.out == c.out) << result.out.size() << " bytes instead of " << c.out.size();
  }

  std::filesystem::remove(helper_log());
  const auto missing = logs({});
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_EQ(missing.err.rfind("zel-tun-ctl: cannot open " + win::to_utf8(helper_log().native()), 0), 0u) << missing.err;
  // Nothing is opened in a folder that was not there to be judged.
  std::filesystem::remove_all(folder());
  const auto no_folder = logs({});
  EXPECT_EQ(no_folder.exit_code, 1u);
  EXPECT_EQ(no_folder.err, "zel-tun-ctl: cannot open " + win::to_utf8(helper_log().native()) + ": " +
                               win::to_utf8(folder().native()) + " does not exist\n");
}

// A folder the helper's own rule does not trust (here: owned by someone
// other than SYSTEM or Administrators) may hold a forged history: nothing is
// shown from it.
TEST_F(CtlLogsTest, TheLogsOfAnUntrustedFolderAreNeverShown) {
  write_file(helper_log(), "forged entry\n");
  // The environment is spelled out here to leave out ZEL_HELPER_DEV. With environment() the switch
  // would be on, and the folder's owner would not lead to a refusal.
  const auto refused = run_program(ctl(), {L"logs"}, {{L"ProgramData", data_.path().native()}});
  EXPECT_EQ(refused.exit_code, 1u) << refused.err;
  EXPECT_EQ(refused.out, "");
  const std::string start = "zel-tun-ctl: " + win::to_utf8(folder().native()) + " is not the helper's log folder (";
  // Only the text around the parentheses is fixed, here and in the next check; the reason between
  // them is left open.
  EXPECT_EQ(refused.err.rfind(start, 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("); run zel-tun-ctl doctor\n"), std::string::npos) << refused.err;
}

TEST_F(CtlLogsTest, OutputThatIsNoConsoleGetsTheBytesAsTheyAre) {
  // Escapes, a cut UTF-8 sequence and a lone CR: a pipe or a file gets them
  // all (the console's escaping: TerminalTextTest; docs/testing.md).
  const std::string bytes = "\x1b]0;title\x07 \x1b[2J\xe2\x82 \xff\r\nend\r";
  write_file(helper_log(), bytes);
  // The run's output is captured, so it is no console, and --raw must make no difference: both
  // runs give the file's bytes unchanged, the last line without a line end included.
  for (const std::vector<std::wstring>& args : {std::vector<std::wstring>{}, std::vector<std::wstring>{L"--raw"}}) {
    const auto result = logs(args);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_TRUE(result.out == bytes) << result.out;
  }
}

TEST_F(CtlLogsTest, FollowPrintsWhatIsAppendedAndGoesOnAfterARotation) {
  write_file(helper_log(), "old 1\nold 2\n");
  // Declared before the child, so it is destroyed after it: the folder for the child's output
  // outlives the object that uses it.
  TempDir output;
  testing::ChildProcess follow(ctl(), {L"logs", L"-n", L"1", L"--follow"}, output.path(), environment());
  std::string expected = "old 2\n";
  // The first line must be out before anything is appended. Otherwise "new 3" could already be in
  // the file when the client looks for the last line, and `-n 1` would rightly print that one
  // instead of "old 2". Comparing the whole output each time also catches a line printed twice.
  ASSERT_TRUE(eventually([&] { return follow.out() == expected; })) << follow.out();

  append_file(helper_log(), "new 3\n");
  expected += "new 3\n";
  ASSERT_TRUE(eventually([&] { return follow.out() == expected; })) << follow.out();

  // The rolling file's rotation, with a last line just before it; the reader
  // must not stand in its way.
  append_file(helper_log(), "last before rotation\n");
  // Windows lets an open file be renamed only if each open handle shares deletion, so this call
  // fails if the follower holds the log without FILE_SHARE_DELETE.
  ASSERT_TRUE(MoveFileExW(helper_log().c_str(), (folder() / L"tun-helper.1.log").c_str(), MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
  // The new log has 55 bytes and the old one had 39. A follower that noticed a rotation only by
  // the file getting shorter would take this for growth, go on at byte 39 and lose the start of
  // the line.
  write_file(helper_log(), "first after rotation, longer than all that came before\n");
  expected += "last before rotation\nfirst after rotation, longer than all that came before\n";
  ASSERT_TRUE(eventually([&] { return follow.out() == expected; })) << follow.out();

  append_file(helper_log(), "next\n");
  expected += "next\n";
  EXPECT_TRUE(eventually([&] { return follow.out() == expected; })) << follow.out();
  // No exit code yet: the follower is still running after the rotation and does not end by itself.
  EXPECT_FALSE(follow.wait(0).has_value());
}

TEST_F(CtlLogsTest, FollowWaitsForAMissingLog) {
  TempDir output;
  testing::ChildProcess follow(ctl(), {L"logs", L"--core", L"--follow"}, output.path(), environment());
  const std::string waiting =
      "zel-tun-ctl: waiting for " + win::to_utf8((folder() / L"nb-core-service.log").native()) + "\n";
  // Waits for the message before the log is written, so the client has really met the missing
  // file. The comparison is with all of stderr, so the message may come only once, not at each new
  // look.
  ASSERT_TRUE(eventually([&] { return follow.err() == waiting; })) << follow.err();
  write_file(folder() / L"nb-core-service.log", "core started\n");
  EXPECT_TRUE(eventually([&] { return follow.out() == "core started\n"; })) << follow.out();
}

// Anyone may make the folder before the helper does: one that appears while
// --follow waits is judged then, and a user's, with a history of their own,
// is refused rather than shown.
TEST_F(CtlLogsTest, FollowJudgesAFolderThatAppearsWhileItWaits) {
  std::filesystem::remove_all(folder());
  TempDir output;
  // Again without the development switch, so that the folder made below is judged by its owner.
  testing::ChildProcess follow(ctl(), {L"logs", L"--follow"}, output.path(), {{L"ProgramData", data_.path().native()}});
  const std::string waiting = "zel-tun-ctl: waiting for " + win::to_utf8(helper_log().native()) + "\n";
  ASSERT_TRUE(eventually([&] { return follow.err() == waiting; })) << follow.err();
  // Made only after the client has said that it waits. A folder present from the start would be
  // refused by the check at start-up, and the later one would go untested.
  std::filesystem::create_directories(folder());
  write_file(helper_log(), "forged entry\n");
  const auto code = follow.wait(15000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1u);
  EXPECT_EQ(follow.out(), "");
  // Both messages in their order: first the wait, then the refusal of the folder that appeared.
  EXPECT_EQ(follow.err().rfind(
                waiting + "zel-tun-ctl: " + win::to_utf8(folder().native()) + " is not the helper's log folder (", 0),
            0u)
      << follow.err();
}

// A sidecar beside the client that it cannot parse is not passed over in
// silence: the client says it falls back on the defaults.
TEST(CtlTest, SaysWhenItIgnoresAMalformedSidecar) {
  TempDir dir;
  // The client looks for the sidecar beside itself, so a copy is run from a folder of the test. A
  // malformed sidecar in the shared folder of binaries would change the stderr of every other run.
  std::filesystem::copy_file(ctl(), dir / L"zel-tun-ctl.exe");
  write_file(dir / L"zel-tun-helper.brand.json", R"({"pipeName":)");
  const auto result = run_program(dir / L"zel-tun-ctl.exe", {L"--timeout", L"300", L"ping"});
  EXPECT_NE(result.exit_code, 0u);
  EXPECT_EQ(result.err.rfind("zel-tun-ctl: ignoring the brand sidecar: ", 0), 0u) << result.err;
}

// The names a deployment's scripts take from `brand`, as the helper beside
// the program would read its sidecar: absent, read, malformed (the
// defaults, as the helper falls back on them), beside another program.
TEST(CtlTest, BrandPrintsTheNamesTheHelperBesideItWouldTake) {
  TempDir dir;
  TempDir other;
  std::filesystem::copy_file(ctl(), dir / L"zel-tun-ctl.exe");
  const std::filesystem::path sidecar = dir / L"zel-tun-helper.brand.json";
  const std::string path = win::to_utf8(sidecar.native());
  const std::string defaults =
      "serviceName=ZELTunHelper_nimbrook\npipeName=com.nimbrook.tun-helper\ncoreName=nb-core.exe\nlogTag=nimbrook\n";
  struct Case {
    const char* what;
    std::optional<std::string> sidecar;  // nothing: none
    std::vector<std::wstring> args;
    // Only the start of the expected output: the "malformed" row stops before the parser's own
    // words and the "json" row before the sidecar's path.
    std::string out;
  };
  // The "json" row names the service alone, and the other three names must come out as the
  // defaults, one by one. In the last row the sidecar beside the client says Acme_svc, yet the
  // defaults are expected: the path given decides where to look, and the program it names need not
  // exist.
  const Case cases[] = {
      {"absent", std::nullopt, {L"brand"}, defaults + "sidecar=" + path + "\nsidecarState=absent\n"},
      {"read",
       R"({"serviceName":"Acme_svc","pipeName":"acme.pipe","coreName":"acme-core.exe","logTag":"acme"})",
       {L"brand"},
       "serviceName=Acme_svc\npipeName=acme.pipe\ncoreName=acme-core.exe\nlogTag=acme\nsidecar=" + path +
           "\nsidecarState=read\n"},
      {"malformed", R"({"pipeName":)", {L"brand"}, defaults + "sidecar=" + path + "\nsidecarState=malformed ("},
      {"json",
       R"({"serviceName":"Acme_svc"})",
       {L"--json", L"brand"},
       R"({"serviceName":"Acme_svc","pipeName":"com.nimbrook.tun-helper","coreName":"nb-core.exe","logTag":"nimbrook","sidecar":")"},
      {"beside another program",
       R"({"serviceName":"Acme_svc"})",
       {L"brand", (other / L"zel-tun-helper.exe").native()},
       defaults + "sidecar=" + win::to_utf8((other / L"zel-tun-helper.brand.json").native()) +
           "\nsidecarState=absent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts without a sidecar, so one written for an earlier row cannot turn "absent"
    // into "read". The call simply fails when there is none, and the result is not needed.
    DeleteFileW(sidecar.c_str());
    if (c.sidecar) write_file(sidecar, *c.sidecar);
    const auto result = run_program(dir / L"zel-tun-ctl.exe", c.args);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
  }
  EXPECT_EQ(run_program(ctl(), {L"brand", L"a", L"b"}).exit_code, 2u);
}

// An administrator asked for a report in a user's folder: a link on the
// way does not get the report written where the user points.
TEST(CtlReportTest, AReportThroughALinkIsNotWritten) {
  ASSERT_NE(_wgetenv(L"ZEL_TEST_LINKS"), nullptr) << "run through ctest, which prepares the links";
  const auto through_link = testing::links_folder() / L"link-to-folder" / L"report.txt";
  const auto target = testing::links_folder() / L"folder" / L"report.txt";
  std::error_code ignored;
  // A report left by an earlier run would make the last check fail although nothing was written
  // now. The overload with an error code does not throw.
  std::filesystem::remove(target, ignored);
  const auto result = run_program(ctl(), {L"--timeout", L"500", L"report", through_link.native()});
  EXPECT_EQ(result.exit_code, 1u) << result.out << result.err;
  EXPECT_EQ(result.err.rfind("zel-tun-ctl: " + win::to_utf8(through_link.native()) + " leads elsewhere (", 0), 0u)
      << result.err;
  EXPECT_NE(result.err.find("); nothing written\n"), std::string::npos) << result.err;
  // Looked up by the real folder's path, not through the link, so the check does not depend on how
  // the link is followed.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(CtlWaitTest, AnswersOnceTheHelperListensAndGivesUpAtTheTimeout) {
  testing::HelperInstance helper;
  ASSERT_TRUE(helper.ready());
  // Success is silent: a script needs only the exit code, 0 once the helper has answered and 3
  // when the time is up.
  const auto running = run_program(ctl(), {L"--pipe", helper.pipe_path(), L"wait", L"--timeout", L"10000"});
  EXPECT_EQ(running.exit_code, 0u) << running.err;
  EXPECT_EQ(running.out, "");

  const auto missing = run_program(ctl(), {L"--pipe", L"zel-test-nobody-listens", L"wait", L"--timeout", L"300"});
  EXPECT_EQ(missing.exit_code, 3u);
  EXPECT_EQ(missing.err.rfind("zel-tun-ctl: the helper did not answer within 300 ms: ", 0), 0u) << missing.err;
}

TEST(CtlWaitTest, KeepsAskingUntilThePipeAppears) {
  const std::wstring pipe = L"\\\\.\\pipe\\zel-test-late-" + std::to_wstring(GetCurrentProcessId());
  TempDir output;
  testing::ChildProcess waiter(ctl(), {L"--pipe", pipe, L"wait", L"--timeout", L"20000"}, output.path());
  Sleep(500);  // let it find no pipe first
  // Still waiting after half a second without a pipe: a client that gave up at its first failed
  // attempt would have an exit code by now.
  ASSERT_FALSE(waiter.wait(0).has_value()) << waiter.err();

  win::UniqueFile server(
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  // The client may connect between the creation of the pipe and this call. ConnectNamedPipe then
  // returns FALSE with ERROR_PIPE_CONNECTED, which is a connection all the same.
  ASSERT_TRUE(ConnectNamedPipe(server.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  char buffer[256];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(server.get(), buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "{\"cmd\":\"ping\"}\n");
  EXPECT_TRUE(testing::write_all(server.get(), std::string(testing::PONG) + "\n"));
  // wait() gives an optional, and an empty one is unequal to 0, so a client still running after
  // the time fails here as well as one with another exit code.
  EXPECT_EQ(waiter.wait(10000), 0u) << waiter.err();
}

TEST(CtlServerTest, WithoutAnInstalledServiceTalksToWhoeverServesButReadsAtMostTheCap) {
  // This prefix has no service of the client's (default) brand.
  const std::wstring pipe = L"\\\\.\\pipe\\zel-test-server-" + std::to_wstring(GetCurrentProcessId());
  {
    // In a block of its own, so that this server is gone before the next one takes the same pipe
    // name. Without --json the client turns the answer into lines for a reader.
    testing::PipeSquatter server(pipe, "{\"ok\":true,\"pid\":812,\"ipv6_guard\":true}\n");
    ASSERT_TRUE(server.valid());
    const auto status = run_program(ctl(), {L"--pipe", pipe, L"status", L"812"});
    EXPECT_EQ(status.exit_code, 0u) << status.err;
    EXPECT_EQ(status.out, "ok\n  pid: 812\n  ipv6 guard: on\n");
  }
  // Three times the cap of 1048576 bytes. As no line end ever comes, a client that read on until
  // one would have no reason to stop; it must give up at the cap and print nothing of what it got.
  testing::PipeSquatter flood(pipe, std::string(3 << 20, '{'));  // 3 MiB, no line end
  ASSERT_TRUE(flood.valid());
  const auto ping = run_program(ctl(), {L"--pipe", pipe, L"ping"});
  EXPECT_EQ(ping.exit_code, 3u);
  EXPECT_EQ(ping.out, "");
  EXPECT_EQ(ping.err, "zel-tun-ctl: the answer is longer than 1048576 bytes; no helper answers that much\n");
}

// One "→ request" and the "← answer" after it, from an exchange block.
struct Exchange {
  std::string request;
  // Stays empty if no answer line follows the request in the document.
  std::string answer;
  // The request's line in the document, counted from 1, for the failure messages.
  int line = 0;
};

// Reads the document line by line and pairs each request with the answer line after it; other
// lines in a block are passed over. Binary mode leaves a CR at the end of a line, so the document
// needs plain LF line ends for its fences to be recognised. A file that cannot be opened gives an
// empty list.
std::vector<Exchange> documented_exchanges(const std::filesystem::path& doc) {
  std::ifstream in(doc, std::ios::binary);
  std::vector<Exchange> exchanges;
  bool inside = false;
  int number = 0;
  const std::string to = "\xE2\x86\x92 ", from = "\xE2\x86\x90 ";  // "→ ", "← "
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      // Any fence ends the block that is open, and only the exact "```exchange" starts one. The
      // closing fence of another kind of block therefore never opens an exchange by mistake.
      inside = !inside && line == "```exchange";
    } else if (inside && line.rfind(to, 0) == 0) {
      exchanges.push_back({line.substr(to.size()), "", number});
    } else if (inside && line.rfind(from, 0) == 0 && !exchanges.empty()) {
      exchanges.back().answer = line.substr(from.size());
    }
  }
  return exchanges;
}

// "{name}" stands for a value the helper chose: the first answer holding it
// binds it, later requests and answers use it.
const std::regex kPlaceholder("\\{([a-z_]+)\\}");

// Puts bound values in place of their placeholders and leaves unknown ones as they stand. With pid
// bound to 812, `{"pid":{pid}}` becomes `{"pid":812}`: the outer brace is no placeholder, because
// a quote follows it and not a name. Values put in are not searched again.
std::string substitute(const std::string& text, const std::map<std::string, std::string>& bound) {
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    const auto value = bound.find((*it)[1].str());
    out += value != bound.end() ? value->second : (*it)[0].str();
    last = (*it)[0].second;
  }
  return out.append(last, text.cend());
}

// Turns the documented answer into a regular expression and matches the whole actual answer
// against it. `{"pid":{pid}}` becomes `\{"pid":(.+?)\}`, and the answer `{"pid":812}` binds pid to
// 812. A name bound earlier is substituted first and so must come back with the same value.
// Without a match, `bound` is left as it was.
bool answer_matches(const std::string& expected, const std::string& actual, std::map<std::string, std::string>& bound) {
  const std::string concrete = substitute(expected, bound);
  std::string pattern;
  std::vector<std::string> names;
  auto last = concrete.cbegin();
  const auto literal = [&](auto from, auto to) {
    for (auto c = from; c != to; ++c) {
      // JSON is full of characters with a meaning in a regular expression, such as braces and
      // brackets. Each one is escaped, so that only the placeholders can vary.
      if (std::string("\\^$.|?*+()[]{}").find(*c) != std::string::npos) pattern += '\\';
      pattern += *c;
    }
  };
  for (std::sregex_iterator it(concrete.begin(), concrete.end(), kPlaceholder), end; it != end; ++it) {
    literal(last, (*it)[0].first);
    pattern += "(.+?)";
    names.push_back((*it)[1].str());
    last = (*it)[0].second;
  }
  literal(last, concrete.cend());
  std::smatch match;
  if (!std::regex_match(actual, match, std::regex(pattern))) return false;
  // Group 0 is the whole match, so the k-th name belongs to group k + 1.
  for (std::size_t k = 0; k < names.size(); ++k) bound[names[k]] = match[k + 1].str();
  return true;
}

// Where docs/protocol.md is, as this process sees it (Wine's Z: is /).
std::filesystem::path protocol_doc() {
  std::wstring path = win::to_wide(ZEL_PROTOCOL_DOC);
  // A Unix path comes from a build outside Windows: /src/docs/protocol.md becomes
  // Z:\src\docs\protocol.md. A path that starts with a drive letter is returned as it is.
  if (!path.empty() && path[0] == L'/') {
    for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
    path.insert(0, L"Z:");
  }
  return path;
}

TEST(ProtocolDocTest, EveryDocumentedExchangeHoldsAgainstTheHelper) {
  const std::vector<Exchange> exchanges = documented_exchanges(protocol_doc());
  // Without this check a document that could not be read, or whose blocks were no longer
  // recognised, would leave the loop below with nothing to compare, and the test would pass.
  for (const char* cmd : {"ping", "tarn-start", "tun-status", "tarn-stop", "route-del", "route-cleanup"}) {
    EXPECT_TRUE(std::any_of(
        exchanges.begin(), exchanges.end(),
        [&](const Exchange& e) { return e.request.find("\"cmd\":\"" + std::string(cmd) + "\"") != std::string::npos; }))
        << "no example of " << cmd;
  }

  // A stand-in core, filtering engine and route.exe whose table holds the two
  // split-default routes through 198.18.0.1.
  TempDir core, engine, routes;
  const auto core_path = core / L"nb-core.exe";
  std::filesystem::copy_file(bin_folder() / L"fake_core.exe", core_path);
  write_file(core / L"script.txt", "run\n");
  write_file(routes / L"print.txt",
             "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
             "          0.0.0.0        128.0.0.0       198.18.0.1       198.18.0.2      0\r\n"
             "        128.0.0.0        128.0.0.0       198.18.0.1       198.18.0.2      0\r\n"
             "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n");
  // The development switch is needed because the core lies in a temporary folder of the test's
  // user, which the ACL checks would refuse. The three folders are declared before the helper and
  // so are removed only after it is gone.
  testing::HelperInstance helper({{L"ZEL_HELPER_DEV", L"1"},
                                  {L"ZEL_NB_CORE", core_path.native()},
                                  {L"ZEL_FAKE_CORE_DIR", core.path().native()},
                                  {L"ZEL_FAKE_WFP_DIR", engine.path().native()},
                                  {L"ZEL_FAKE_ROUTE_DIR", routes.path().native()}});
  ASSERT_TRUE(helper.ready()) << helper.process().err();

  // "{profile}": the asking user's profile folder, as a JSON string's text.
  std::map<std::string, std::string> bound;
  auto profile = profile_folder(testing::this_account_sid());
  ASSERT_TRUE(profile.ok()) << profile.error().long_form();
  for (char c : win::to_utf8(profile->native()))
    bound["profile"] += c == '\\' ? std::string("\\\\") : std::string(1, c);
  // One helper serves all exchanges in the document's order, so each request meets the state left
  // by those before it, and a value bound by one answer can be used in the next request. Moving an
  // example in the document can therefore break the ones after it.
  for (const Exchange& e : exchanges) {
    const std::string request = substitute(e.request, bound);
    auto answer = exchange_line(helper.pipe_path(), request, 20000);
    // A failed exchange ends the test, since later requests may need a value from its answer. An
    // answer that merely differs is reported, and the loop goes on.
    ASSERT_TRUE(answer.ok()) << "protocol.md:" << e.line << ": " << answer.error().long_form();
    EXPECT_TRUE(answer_matches(e.answer, *answer, bound)) << "protocol.md:" << e.line << "\n  sent     " << request
                                                          << "\n  expected " << e.answer << "\n  got      " << *answer;
  }
}

}  // namespace
}  // namespace zel
