// What a hostile local user tries at the privilege boundary, end to end
// through the real helper: look-alike characters in launch arguments, a
// network path for the SYSTEM core, a log folder made before the helper's
// first run.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <optional>
#include <vector>

#include "client/pipe_client_win.h"
#include "common/win/text_win.h"
#include "core/ansi_best_fit_win.h"
#include "helper_instance_win.h"

namespace zel {
namespace {

using testing::read_file;
using testing::write_file;

// The ANSI code page these tests run under: 1252 in the test prefix; ctest
// runs them again under other Unix locales, which give Wine's processes
// other code pages, and names the one expected.
unsigned expected_code_page() {
  const wchar_t* value = _wgetenv(L"ZEL_TEST_CODE_PAGE");
  return value == nullptr ? 1252u : static_cast<unsigned>(std::wcstoul(value, nullptr, 10));
}

struct CodePage {
  unsigned id;
  // How the code page converts a few characters: the best-fit form, or none
  // for one it holds exactly or cannot hold at all.
  std::vector<std::pair<char32_t, std::optional<std::string>>> forms;
  // A look-alike this code page turns into ASCII punctuation while 1252
  // holds it or has no form for it, as JSON.
  const char* look_alike;
};

const CodePage& code_page_under_test() {
  static const std::vector<CodePage> pages = {
      {1252,
       {{U'\uFF02', "\""},
        {U'\uFF3C', "\\"},
        {U'\uFF0E', "."},
        {U'\u3000', " "},
        {U'\u0141', "L"},
        {U'\u00E9', {}},
        {U'\u4E2D', {}},
        {U'\U0001F600', {}}},
       R"(\uff02)"},
      // Full-width forms are held exactly as double-byte characters; so is
      // 表, whose trail byte is 0x5C ("\"). The yen sign becomes "\".
      {932,
       {{U'\u00A5', "\\"},
        {U'\u00A1', "!"},
        {U'\u00A6', "|"},
        {U'\u00E9', "e"},
        {U'\uFF02', {}},
        {U'\uFF3C', {}},
        {U'\u8868', {}},
        {U'\u4E2D', {}}},
       R"(\u00a5)"},
      {936,
       {{U'\u00A6', "|"}, {U'\u00A5', "\xA3\xA4"}, {U'\uFF3C', {}}, {U'\u4E2D', {}}, {U'\u0141', {}}},
       R"(\u00a6)"},
      {949,
       {{U'\u20A9', "\\"}, {U'\u00E9', "e"}, {U'\u00A5', "\xA1\xCD"}, {U'\uFF3C', {}}, {U'\u4E2D', {}}},
       R"(\u20a9)"},
      {950,
       {{U'\u00A1', "!"}, {U'\uFF02', "\xA1\xA8"}, {U'\u00E9', "e"}, {U'\uFF3C', {}}, {U'\u4E2D', {}}},
       R"(\u00a1)"},
      {1251, {{U'\uFF02', "\""}, {U'\uFF3C', "\\"}, {U'\u2190', "<"}, {U'\u0141', "L"}, {U'\u3000', {}}}, R"(\u2190)"},
  };
  for (const CodePage& page : pages) {
    if (page.id == expected_code_page()) return page;
  }
  ADD_FAILURE() << "no cases for code page " << expected_code_page();
  return pages.front();
}

// The system's code page as the launch gate sees it.
TEST(AnsiBestFitTest, JudgesCharactersAsTheCodePageConvertsThem) {
  ASSERT_EQ(GetACP(), expected_code_page()) << "the locale selects the code page";
  for (const auto& [c, form] : code_page_under_test().forms) {
    EXPECT_EQ(system_best_fit(c), form) << static_cast<std::uint32_t>(c);
  }
}

class BoundaryTest : public ::testing::Test {
 protected:
  std::string request(const std::string& line) {
    auto answer = exchange_line(helper_.pipe_path(), line, 10000);
    EXPECT_TRUE(answer.ok()) << answer.error().long_form();
    return answer.ok() ? *answer : std::string();
  }
  testing::HelperInstance helper_{{{L"ZEL_HELPER_DEV", L"1"}}};
};

TEST_F(BoundaryTest, RefusesLaunchArgumentsThatWouldReadOtherwiseToTheCore) {
  ASSERT_TRUE(helper_.ready()) << helper_.process().err();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"tarn-start","args":["--tun_mode","--res_path","x\uff02 --control_port 1 --evil \uff02y"]})",
       R"({"ok":false,"error":"arg validation: argument contains characters that the ANSI code page turns into punctuation"})"},
      {R"({"cmd":"tarn-start","args":["--tun_mode","--data_path","C:\\Users\\a\\\uff0e\uff0e\\\uff0e\uff0e\\Windows"]})",
       R"({"ok":false,"error":"arg validation: argument contains characters that the ANSI code page turns into punctuation"})"},
      {R"({"cmd":"tarn-start","args":["--tun_mode","--res_path","\\\\host\\share\\x"]})",
       R"({"ok":false,"error":"arg validation: --res_path must be a local path: \\\\host\\share\\x"})"},
  };
  for (const auto& [line, answer] : cases) EXPECT_EQ(request(line), answer) << line;
  // Nothing reached the system: no launch was logged.
  EXPECT_EQ(read_file(helper_.log_path()).find("tarn-start"), std::string::npos);
}

// The helper judges by the code page it runs under: a look-alike that only
// this code page turns into punctuation is refused.
TEST_F(BoundaryTest, RefusesTheLookAlikesOfTheSystemCodePage) {
  ASSERT_TRUE(helper_.ready()) << helper_.process().err();
  const std::string line = std::string(R"({"cmd":"tarn-start","args":["--tun_mode","--res_path","x)") +
                           code_page_under_test().look_alike + R"("]})";
  EXPECT_EQ(
      request(line),
      R"({"ok":false,"error":"arg validation: argument contains characters that the ANSI code page turns into punctuation"})")
      << line;
  EXPECT_EQ(read_file(helper_.log_path()).find("tarn-start"), std::string::npos);
}

// Asks the running helper itself to load `name` (LoadLibraryW in a thread of
// its own, started from outside): what its process-wide search finds.
bool helper_loads(HANDLE process, const std::wstring& name) {
  const std::size_t bytes = (name.size() + 1) * sizeof(wchar_t);
  void* remote = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (remote == nullptr || !WriteProcessMemory(process, remote, name.c_str(), bytes, nullptr)) return false;
  const auto load_library = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  win::UniqueHandle thread(CreateRemoteThread(process, nullptr, 0, load_library, remote, 0, nullptr));
  DWORD module = 0;
  const bool ran =
      thread && WaitForSingleObject(thread.get(), 10000) == WAIT_OBJECT_0 && GetExitCodeThread(thread.get(), &module);
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  return ran && module != 0;
}

// The helper restricts every later library load by bare name to the system
// folder, first thing: a DLL planted beside it is never found that way.
TEST_F(BoundaryTest, ALibraryPlantedBesideTheHelperIsNotFoundByName) {
  ASSERT_TRUE(helper_.ready()) << helper_.process().err();
  const auto planted = helper_.dir() / L"zel-planted.dll";
  std::filesystem::copy_file(testing::bin_folder() / L".." / L"planted" / L"fwpuclnt.dll", planted);
  EXPECT_FALSE(helper_loads(helper_.process().handle(), L"zel-planted.dll"));
  // The same load by its full path works: the probe itself is sound, and so
  // is the planted copy's mark of being loaded, which other tests look for.
  EXPECT_TRUE(helper_loads(helper_.process().handle(), planted.native()));
  const DWORD pid = GetProcessId(helper_.process().handle());
  EXPECT_TRUE(std::filesystem::exists(helper_.dir() / (L"loaded-" + std::to_wstring(pid) + L".txt")));
}

// A user made the log folder before the helper's first run, with a folder
// where a history belongs (rotation would fail) and a hard link as the log
// (entries would land in the link's target). Without the development switch
// the helper moves that folder aside and logs into a fresh one.
TEST(LogFolderPlantedTest, TheHelperMovesAPlantedLogFolderAsideAtItsStart) {
  testing::TempDir dir;
  const std::wstring pipe = L"zel-test-planted-" + std::to_wstring(GetCurrentProcessId());
  std::filesystem::copy_file(testing::bin_folder() / L"zel-tun-helper.exe", dir / L"zel-tun-helper.exe");
  write_file(dir / L"zel-tun-helper.brand.json",
             "{\"pipeName\":\"" + win::to_utf8(pipe) + "\",\"logTag\":\"planted\"}");
  const auto data = dir / L"data";
  const auto folder = data / L"planted";
  std::filesystem::create_directories(folder / L"tun-helper.1.log");
  write_file(dir / L"target.txt", "the user's own file\n");
  ASSERT_TRUE(CreateHardLinkW((folder / L"tun-helper.log").c_str(), (dir / L"target.txt").c_str(), nullptr));

  testing::ChildProcess helper(dir / L"zel-tun-helper.exe", {L"--run-console"}, dir.path(),
                               {{L"ProgramData", data.native()}, {L"ZEL_HELPER_DEV", L""}});
  ASSERT_TRUE(testing::wait_for_pipe(L"\\\\.\\pipe\\" + pipe, 15000)) << helper.err();

  const auto log_path = folder / L"tun-helper.log";
  ASSERT_TRUE(testing::file_eventually_contains(log_path, "] listening on ")) << read_file(log_path);
  const std::string log = read_file(log_path);
  const std::string moved = "] log-folder: moved aside " + win::to_utf8(folder.native()) + " to " +
                            win::to_utf8(folder.native()) + ".untrusted-";
  EXPECT_EQ(log.find(moved), log.find("] ")) << log;  // the fresh log's first entry
  EXPECT_EQ(read_file(dir / L"target.txt"), "the user's own file\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::exists(folder / L"tun-helper.1.log"));
}

}  // namespace
}  // namespace zel
