// The programs' command lines, run for real.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "helper_instance_win.h"
#include "protocol/response.h"

namespace zel {
namespace {

using testing::bin_folder;
using testing::run_program;

// The expected stderr is compared whole, so a change to the list of modes or to the final line
// feed must be made here too.
constexpr const char* kUsageTail = "（可用：--install / --uninstall / --run-console / --version）\n";

// Each row is a real run of the helper. Only the first argument counts: "-V" followed by
// "--install" prints the version and exits 0. Matching is case-sensitive, so "--Version" is
// refused with code 2, nothing on stdout and the argument echoed as typed.
TEST(CommandLineTest, ChoosesTheModeByTheFirstArgument) {
  struct Case {
    std::vector<std::wstring> args;
    DWORD exit_code;
    std::string out;
    std::string err;
  };
  // An empty first argument is refused as unknown, unlike no argument at all, which
  // ServiceDispatchFromAConsoleFails covers.
  const Case cases[] = {
      {{L"--version"}, 0, "0.1.0\n", ""},
      {{L"-V", L"--install"}, 0, "0.1.0\n", ""},
      {{L"--Version"}, 2, "", std::string("未知参数: --Version") + kUsageTail},
      {{L""}, 2, "", std::string("未知参数: ") + kUsageTail},
      {{L"中文 arg"}, 2, "", std::string("未知参数: 中文 arg") + kUsageTail},
  };
  for (const Case& c : cases) {
    const auto result = run_program(bin_folder() / L"zel-tun-helper.exe", c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// What file properties and deployment tools read: the version resource,
// the version --version prints and the build's commit count.
TEST(CommandLineTest, BothProgramsCarryTheirVersionResource) {
  const std::pair<const wchar_t*, const wchar_t*> programs[] = {
      {L"zel-tun-helper", L"ZEL TUN privileged helper service"},
      {L"zel-tun-ctl", L"ZEL TUN helper command-line client"},
  };
  // Widens character by character, which is right only while the version is plain ASCII.
  const std::wstring version(HELPER_VERSION.begin(), HELPER_VERSION.end());
  for (const auto& [name, description] : programs) {
    SCOPED_TRACE(::testing::Message() << name);
    const std::wstring file = (bin_folder() / (std::wstring(name) + L".exe")).native();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_NE(size, 0u) << GetLastError();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data())) << GetLastError();
    // VerQueryValueW returns pointers into `info`, so nothing is freed and the buffer must outlive
    // `fixed` and the strings read below.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    unsigned parts[3] = {};
    // All three numbers must parse; otherwise the zeros left in `parts` would be compared as if
    // they were a version.
    ASSERT_EQ(swscanf(version.c_str(), L"%u.%u.%u", &parts[0], &parts[1], &parts[2]), 3);
    // Each DWORD packs two 16-bit numbers, the first in the high half: version 0.1.0 gives (0 <<
    // 16) | 1 = 1 here, and the build number alone in the low DWORD. A build number above 65535
    // would run into the third part's bits.
    EXPECT_EQ(fixed->dwFileVersionMS, (parts[0] << 16) | parts[1]);
    EXPECT_EQ(fixed->dwFileVersionLS, (parts[2] << 16) | ZEL_BUILD_NUMBER);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    // Reads one string from the US English, Unicode table (0409, 04B0). A missing key gives an
    // empty string, so the comparison fails instead of reading through a null pointer.
    const auto text = [&](const wchar_t* key) {
      wchar_t* value = nullptr;
      UINT chars = 0;
      const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
      if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars)) return std::wstring();
      return std::wstring(value);
    };
    const std::wstring four = version + L"." + std::to_wstring(ZEL_BUILD_NUMBER);
    EXPECT_EQ(text(L"FileVersion"), four);
    EXPECT_EQ(text(L"ProductVersion"), four);
    EXPECT_EQ(text(L"ProductName"), L"ZEL TUN Helper");
    EXPECT_EQ(text(L"FileDescription"), description);
    EXPECT_EQ(text(L"OriginalFilename"), std::wstring(name) + L".exe");
  }
}

// Without arguments the helper tries to run as a service; started by a test and not by the service
// manager, it gets error 1063.
TEST(CommandLineTest, ServiceDispatchFromAConsoleFails) {
  const auto result = run_program(bin_folder() / L"zel-tun-helper.exe", {});
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(result.out, "");
  // rfind with position 0 matches only at the start, so this is a prefix test. The system's own
  // wording before the error code is not compared.
  EXPECT_EQ(result.err.rfind("Error: IO error in winapi call\n\nCaused by:\n    ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(" (os error 1063)\n"), std::string::npos) << result.err;
}

TEST(CommandLineTest, ConsoleModeEndsWithTheServerError) {
  // A pipe name the system refuses: the banner, then the server's error.
  testing::TempDir dir;
  // The helper is copied so that the brand file can sit beside it without touching the shared bin
  // folder.
  std::filesystem::copy_file(bin_folder() / L"zel-tun-helper.exe", dir / L"zel-tun-helper.exe");
  // With the 9 characters of "\\.\pipe\" the full name has 309, past the 256 Windows allows for a
  // pipe name, hence error 206 below.
  const std::string name(300, 'x');
  testing::write_file(dir / L"zel-tun-helper.brand.json", "{\"pipeName\":\"" + name + "\"}");
  const auto result = run_program(dir / L"zel-tun-helper.exe", {L"--run-console"},
                                  {{L"ProgramData", dir.path().native()}, {L"ZEL_FAKE_WFP_DIR", dir.path().native()}});
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(result.out, "[zel-tun-helper] console 模式，监听 \\\\.\\pipe\\" + name + "（Ctrl+C 退出）\n");
  EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("(os error 206)\n"), std::string::npos) << result.err;

  // A console whose user the engine refuses a transaction (not elevated, on
  // Windows) says at once that every start will fail.
  testing::write_file(dir / L"access.txt", "user\n");
  const auto unelevated =
      run_program(dir / L"zel-tun-helper.exe", {L"--run-console"},
                  {{L"ProgramData", dir.path().native()}, {L"ZEL_FAKE_WFP_DIR", dir.path().native()}});
  // Stdout is compared whole in both runs, so the warning must follow the banner here and be
  // absent from the first run.
  EXPECT_EQ(unelevated.out,
            "[zel-tun-helper] console 模式，监听 \\\\.\\pipe\\" + name +
                "（Ctrl+C 退出）\n"
                "[zel-tun-helper] warning: tarn-start will fail here: the IPv6 guard cannot be installed "
                "(transaction-begin: WFP error=0x00000005); run the console as administrator\n");
}

TEST(CommandLineTest, CtlTalksToTheHelper) {
  testing::HelperInstance helper;
  ASSERT_TRUE(helper.ready());
  const auto ctl = bin_folder() / L"zel-tun-ctl.exe";
  const std::wstring pipe = helper.pipe_path();

  // The client's exit codes checked in this test are 0 for success, 1 for a refusal by the helper,
  // 2 for bad usage and 3 for no connection.
  auto ping = run_program(ctl, {L"--pipe", pipe, L"ping"});
  EXPECT_EQ(ping.exit_code, 0u) << ping.err;
  EXPECT_EQ(ping.out, "ok\n  version: 0.1.0\n  capabilities: tun-ipv6-guard-v1\n");

  // Command names are case-sensitive: "Ping" is refused where "ping" works. With --json the
  // refusal still goes to stdout, and only the exit code marks the failure.
  auto raw = run_program(ctl, {L"--json", L"--pipe", pipe, L"raw", L"{\"cmd\":\"Ping\"}"});
  EXPECT_EQ(raw.exit_code, 1u);
  EXPECT_EQ(raw.out, "{\"ok\":false,\"error\":\"unimplemented cmd 'Ping'\"}\n");

  // The pipe name alone works too, as does the sidecar beside the client.
  std::filesystem::copy_file(ctl, helper.dir() / L"zel-tun-ctl.exe");
  // No --pipe is given, so the client copied into the helper's folder has to find the pipe through
  // the sidecar there.
  auto by_sidecar = run_program(helper.dir() / L"zel-tun-ctl.exe", {L"--json", L"ping"});
  EXPECT_EQ(by_sidecar.exit_code, 0u) << by_sidecar.err;

  auto usage = run_program(ctl, {L"stop", L"not-a-pid"});
  EXPECT_EQ(usage.exit_code, 2u);
  auto absent = run_program(ctl, {L"--pipe", L"zel-test-nobody-listens", L"ping"});
  EXPECT_EQ(absent.exit_code, 3u);
  EXPECT_NE(absent.err.find("cannot connect to the helper's pipe"), std::string::npos) << absent.err;
}

}  // namespace
}  // namespace zel
