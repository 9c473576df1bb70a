// The client library against a server of the test's own, as a user's server
// squatting the helper's pipe name while the service is down would be.
//
// Wine ignores the client's quality-of-service flags (ImpersonateNamedPipeClient
// always gives SecurityImpersonation), so the test records the flags the
// client opens the pipe with; on Windows they cap the server at
// SecurityIdentification.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "client/pipe_client_win.h"
#include "common/win/handle_win.h"
#include "process_util_win.h"

namespace zel {
namespace {

DWORD g_open_flags = 0;

HANDLE WINAPI recording_open(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                             DWORD flags, HANDLE template_file) {
  g_open_flags = flags;
  return CreateFileW(name, access, share, security, disposition, flags, template_file);
}

TEST(PipeClientTest, OpensThePipeForIdentificationOnly) {
  const std::wstring path = L"\\\\.\\pipe\\zel-squat-" + std::to_wstring(GetCurrentProcessId());
  win::UniqueFile server(
      CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  std::string answer;
  std::thread client([&] {
    auto line = exchange_line_with(&recording_open, path, R"({"cmd":"ping"})", 10000);
    answer = line ? *line : line.error().message();
  });
  const bool connected = ConnectNamedPipe(server.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
  char request[64];
  DWORD n = 0;
  const bool served = connected && ReadFile(server.get(), request, sizeof request, &n, nullptr) &&
                      testing::write_all(server.get(), "{\"ok\":true}\n");
  if (!served) server.reset();  // lets the client give up
  client.join();
  ASSERT_TRUE(served);
  EXPECT_EQ(answer, R"({"ok":true})");
  EXPECT_EQ(g_open_flags & SECURITY_SQOS_PRESENT, static_cast<DWORD>(SECURITY_SQOS_PRESENT));
  // The level occupies bits 16-17; neither delegation nor impersonation.
  EXPECT_EQ(
      g_open_flags & (SECURITY_DELEGATION | SECURITY_IMPERSONATION | SECURITY_IDENTIFICATION | SECURITY_ANONYMOUS),
      static_cast<DWORD>(SECURITY_IDENTIFICATION));
  EXPECT_NE(g_open_flags & FILE_FLAG_OVERLAPPED, 0u);
}

}  // namespace
}  // namespace zel
