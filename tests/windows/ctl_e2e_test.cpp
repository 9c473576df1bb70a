// zel-tun-ctl.exe as its users meet it: help, exit codes, wait.
#include <gtest/gtest.h>
#include <windows.h>

#include "client/pipe_client_win.h"
#include "helper_instance_win.h"

namespace zel {
namespace {

using testing::bin_folder;
using testing::run_program;
using testing::TempDir;

std::filesystem::path ctl() { return bin_folder() / L"zel-tun-ctl.exe"; }

TEST(CtlTest, HelpVersionAndUsageErrors) {
  const auto help = run_program(ctl(), {L"--help"});
  EXPECT_EQ(help.exit_code, 0u);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: zel-tun-ctl ", 0), 0u) << help.out;
  for (const char* documented : {"  0  ", "  1  the helper answered ok false", "  2  bad command line",
                                 "  3  the helper could not be reached", "  wait [--timeout MS]"}) {
    EXPECT_NE(help.out.find(documented), std::string::npos) << documented;
  }
  EXPECT_EQ(run_program(ctl(), {L"-h"}).out, help.out);

  const auto version = run_program(ctl(), {L"--version"});
  EXPECT_EQ(version.exit_code, 0u);
  EXPECT_EQ(version.out, "zel-tun-ctl 0.1.0\n");

  struct Case {
    std::vector<std::wstring> args;
    std::string problem;
  };
  const Case refused[] = {
      {{L"--bogus"}, "unknown option --bogus"},
      {{}, "no command"},
      {{L"--json"}, "no command"},
      {{L"wait", L"--timeout", L"-1"}, "--timeout needs milliseconds"},
      {{L"wait", L"now"}, "bad command line for 'wait'"},
  };
  for (const Case& c : refused) {
    const auto result = run_program(ctl(), c.args);
    EXPECT_EQ(result.exit_code, 2u) << c.problem;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zel-tun-ctl: " + c.problem + "\nrun zel-tun-ctl --help for the usage\n");
  }
}

TEST(CtlWaitTest, AnswersOnceTheHelperListensAndGivesUpAtTheTimeout) {
  testing::HelperInstance helper;
  ASSERT_TRUE(helper.ready());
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
  ASSERT_FALSE(waiter.wait(0).has_value()) << waiter.err();

  win::UniqueFile server(
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  ASSERT_TRUE(ConnectNamedPipe(server.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  char buffer[256];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(server.get(), buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "{\"cmd\":\"ping\"}\n");
  EXPECT_TRUE(testing::write_all(server.get(),
                                 "{\"ok\":true,\"version\":\"0.1.0\",\"capabilities\":[\"tun-ipv6-guard-v1\"]}\n"));
  EXPECT_EQ(waiter.wait(10000), 0u) << waiter.err();
}

}  // namespace
}  // namespace zel
