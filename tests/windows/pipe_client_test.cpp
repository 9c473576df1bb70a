// The client library against a server of the test's own, as a user's server
// squatting the helper's pipe name while the service is down would be.
//
// Wine ignores the client's quality-of-service flags (ImpersonateNamedPipeClient
// always gives SecurityImpersonation), so the test records the flags the
// client opens the pipe with; on Windows they cap the server at
// SecurityIdentification.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <optional>
#include <thread>

#include "client/pipe_client_win.h"
#include "client/server_check_win.h"
#include "common/win/handle_win.h"
#include "common/win/text_win.h"
#include "control/pipe_instance_win.h"
#include "pipe_squatter_win.h"
#include "process_util_win.h"
#include "trust/pipe_owner_win.h"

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

TEST(PipeClientTest, ReadsAnAnswerUpToTheCapAndNoFurther) {
  struct Case {
    std::string reply;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(MAX_ANSWER_BYTES, 'a') + "\n", true},
      {std::string(MAX_ANSWER_BYTES + 1, 'a') + "\n", false},
      {std::string(MAX_ANSWER_BYTES + 4096, 'a'), false},  // no line end, connection held open
  };
  const std::wstring path = L"\\\\.\\pipe\\zel-big-" + std::to_wstring(GetCurrentProcessId());
  for (const Case& c : cases) {
    testing::PipeSquatter server(path, c.reply);
    ASSERT_TRUE(server.valid());
    auto line = exchange_line(path, R"({"cmd":"ping"})", 20000);
    if (c.accepted) {
      ASSERT_TRUE(line.ok()) << line.error().long_form();
      EXPECT_EQ(line->size(), MAX_ANSWER_BYTES);
    } else {
      ASSERT_FALSE(line.ok()) << c.reply.size();
      EXPECT_EQ(line.error().message(), "the answer is longer than 1048576 bytes; no helper answers that much");
    }
  }
}

TEST(PipeClientTest, ACheckThatRefusesTheServerStopsTheExchangeBeforeTheRequest) {
  const std::wstring path = L"\\\\.\\pipe\\zel-refused-" + std::to_wstring(GetCurrentProcessId());
  testing::PipeSquatter server(path, "{\"ok\":true}\n");
  ASSERT_TRUE(server.valid());
  DWORD seen = 0;
  auto line = exchange_line(path, R"({"cmd":"ping"})", 10000, [&](HANDLE, DWORD server_pid) -> Status {
    seen = server_pid;
    return Error("refused");
  });
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), "refused");
  EXPECT_EQ(seen, GetCurrentProcessId());
}

TEST(PipeClientTest, TheServerMustBeTheInstalledServicesProcess) {
  struct Case {
    std::optional<DWORD> service_pid;  // nothing: not installed
    DWORD server_pid;
    bool owned_by_service;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, 4242, false, true},  // development, console mode: whoever serves
      {4242, 4242, true, true},
      // The creator's id matches (an instance handed on, a reused id), but
      // a user owns the pipe object.
      {4242, 4242, false, false},
      {0, 4242, true, false},  // installed and stopped
      {17, 4242, true, false},
  };
  for (const Case& c : cases) {
    const Status judged = judge_pipe_server("\\\\.\\pipe\\p", "Svc", c.service_pid, c.server_pid, c.owned_by_service);
    EXPECT_EQ(judged.ok(), c.accepted) << c.service_pid.value_or(99999);
    if (!c.accepted) {
      EXPECT_EQ(judged.error().message(), "\\\\.\\pipe\\p is not served by the service Svc (server pid 4242)");
    }
  }
}

// The owner a service's pipe has (SYSTEM; Administrators for an elevated
// process), and what a user's squatting instance has. Under Wine every
// process runs as the Wine user, so the owner is judged on SIDs here and on
// a pipe whose descriptor names its owner.
TEST(PipeClientTest, OnlySystemOrAdministratorsOwnTheServicesPipe) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"S-1-5-18", true},
      {L"S-1-5-32-544", true},
      {L"S-1-5-21-1-2-3-1001", false},
      {L"S-1-5-11", false},  // Authenticated Users
  };
  for (const auto& [text, trusted] : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text, &sid));
    win::UniqueLocal<PSID> owned(sid);
    EXPECT_EQ(trust::may_own_service_pipe(sid), trusted) << win::to_utf8(text);
  }
  EXPECT_FALSE(trust::may_own_service_pipe(nullptr));
  // The service's own descriptor among them: what it sets is what its
  // clients accept.
  for (const auto& [sddl, trusted] :
       {std::pair{SERVICE_PIPE_SDDL, true}, std::pair{std::wstring(L"O:SYD:(A;;FA;;;WD)"), true},
        std::pair{std::wstring(L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;WD)"), false}}) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr));
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
    const std::wstring path = L"\\\\.\\pipe\\zel-owner-" + std::to_wstring(GetCurrentProcessId());
    win::UniqueFile server(
        CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, &attributes));
    ASSERT_TRUE(server.valid()) << GetLastError();
    win::UniqueFile client(
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(client.valid()) << GetLastError();
    EXPECT_EQ(pipe_owned_by_service(client.get()), trusted) << win::to_utf8(sddl);
  }
}

}  // namespace
}  // namespace zel
