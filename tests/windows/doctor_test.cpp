// What doctor reads, on fixtures of the test's own: a registry key of its
// own for the system environment, a simulated filtering engine of its own.
// The log folder's rule is the helper's (LogFolderTest).
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>

#include "client/doctor_win.h"
#include "common/win/handle_win.h"
#include "common/win/text_win.h"
#include "process_util_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

TEST(DoctorReadTest, ReadsEnvironmentValuesAsStored) {
  const std::wstring key = L"Software\\zel-doctor-test-" + std::to_wstring(GetCurrentProcessId());
  win::UniqueRegistryKey created;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, created.put(), nullptr),
      ERROR_SUCCESS);
  const auto set = [&](const wchar_t* name, DWORD type, const std::wstring& value) {
    RegSetValueExW(created.get(), name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  };
  set(L"ZEL_HELPER_DEV", REG_SZ, L"1");
  set(L"ZEL_NB_CORE", REG_EXPAND_SZ, L"%ProgramFiles%\\Zel\\nb-core.exe");
  set(L"EMPTY", REG_SZ, L"");
  const DWORD number = 1;
  RegSetValueExW(created.get(), L"NUMBER", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);

  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, key.c_str(), L"ZEL_HELPER_DEV"), "1");
  // As stored: doctor expands the core's path itself, and compares the
  // switch as it is.
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, key.c_str(), L"ZEL_NB_CORE"), "%ProgramFiles%\\Zel\\nb-core.exe");
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, key.c_str(), L"EMPTY"), "");
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, key.c_str(), L"NUMBER"), std::nullopt);
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, key.c_str(), L"ABSENT"), std::nullopt);
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, (key + L"\\none").c_str(), L"ZEL_HELPER_DEV"), std::nullopt);
  created.reset();
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

// The guard-conflicts line of zel-tun-ctl doctor, against an engine where
// nothing, another VPN's hard permit, and then a refusal to enumerate are
// met in turn.
TEST(DoctorReadTest, GuardConflictsNameAnOverridingFilterAndAnUnreadEngineIsNeverOk) {
  testing::TempDir engine;
  const std::map<std::wstring, std::wstring> environment = {{L"ZEL_FAKE_WFP_DIR", engine.path().native()}};
  const auto conflicts_line = [&] {
    const testing::ProcessResult doctor =
        testing::run_program(testing::bin_folder() / L"zel-tun-ctl.exe", {L"doctor"}, environment, 60000);
    std::smatch line;
    return std::regex_search(doctor.out, line, std::regex("(^|\n)([a-z]+ guard-conflicts: [^\n]*)"))
               ? line[2].str()
               : "no line in: " + doctor.out;
  };
  EXPECT_EQ(conflicts_line(), "ok guard-conflicts: no filter of another program can override the IPv6 guard");

  testing::ChildProcess holder(testing::bin_folder() / L"guard_holder.exe", {L"--hard-permit"}, engine.path(),
                               environment);
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(
      testing::eventually([&] { return holder.out().find("holding") != std::string::npos || holder.wait(0); }, 15000));
  ASSERT_NE(holder.out().find("holding"), std::string::npos) << "exit code " << holder.wait(0).value_or(0);
  EXPECT_TRUE(std::regex_match(
      conflicts_line(),
      std::regex("warn guard-conflicts: 1 filter\\(s\\) of other programs can let IPv6 past the guard: filter [0-9]+ "
                 "\"Other VPN permit\" of provider \"Other VPN\" \\(sublayer weight 65535\\) permits and clears the "
                 "action right Fix: Remove or turn off the rule in the program that provides it .*")))
      << conflicts_line();

  testing::write_file(engine / L"access.txt", "user\n");
  EXPECT_EQ(conflicts_line(),
            "warn guard-conflicts: cannot read the filtering engine's filters, so conflicts are unknown: "
            "sublayer-enum: WFP error=0x00000005 (failed call: FwpmSubLayerCreateEnumHandle0) Fix: Run zel-tun-ctl "
            "doctor as an administrator.");
}

}  // namespace
}  // namespace zel
