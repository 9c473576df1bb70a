// Who is at the other end of a pipe instance, read as the server reads it.
#include "control/client_identity_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "common/win/handle_win.h"
#include "process_util_win.h"
#include "requester_win.h"

namespace zel {
namespace {

TEST(ClientIdentityWinTest, ReadsTheClientProcessItsSessionAndItsAccount) {
  const std::wstring path = L"\\\\.\\pipe\\zel-test-identity-" + std::to_wstring(GetCurrentProcessId());
  win::UniqueFile server(
      CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  win::UniqueFile client = testing::open_pipe(path);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(ConnectNamedPipe(server.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);

  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  auto read = pipe_client_session(server.get());
  ASSERT_TRUE(read.ok()) << read.error().long_form();
  EXPECT_EQ(*read, session);

  // The account the server counts places by is read from the client's
  // process before anything is read from the pipe.
  auto account = pipe_client_account(server.get());
  ASSERT_TRUE(account.ok()) << account.error().long_form();
  EXPECT_EQ(account->rfind("S-1-", 0), 0u) << *account;

  // The account is lent through the pipe once the server has read from it.
  ASSERT_TRUE(testing::write_all(client.get(), "x"));
  char byte = 0;
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(server.get(), &byte, 1, &n, nullptr));
  const PipeClient asker = read_pipe_client(server.get());
  ClientIdentity identity{asker.pid, *read, account_name(asker.sid), sid_string(asker.sid)};
  EXPECT_EQ(identity.sid, *account);
  EXPECT_EQ(requested_by("tarn-start", identity), testing::requested_by_this_process("tarn-start"));
  // This thread is itself again.
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(ClientIdentityWinTest, WhatCannotBeReadIsAQuestionMark) {
  // Not a pipe: neither the process nor its account can be read.
  win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const PipeClient asker = read_pipe_client(event.get());
  EXPECT_EQ(asker.pid, 0u);
  EXPECT_TRUE(asker.sid.empty());
  EXPECT_EQ(account_name(asker.sid), "?");
  EXPECT_EQ(sid_string(asker.sid), "");
  EXPECT_FALSE(pipe_client_account(event.get()).ok());
  // (Wine's GetNamedPipeClientSessionId succeeds on any handle.)
}

}  // namespace
}  // namespace zel
