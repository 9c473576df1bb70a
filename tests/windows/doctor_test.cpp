// What doctor reads, on fixtures of the test's own: a registry key of its
// own for the system environment. The log folder's rule is the helper's
// (LogFolderTest).
#include <gtest/gtest.h>
#include <windows.h>

#include "client/doctor_win.h"
#include "common/win/handle_win.h"
#include "common/win/text_win.h"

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

}  // namespace
}  // namespace zel
