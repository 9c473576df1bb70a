// The pipe server end to end: the real helper in console mode, real clients.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/pipe_client_win.h"
#include "control/pipe_server_win.h"
#include "control/request_reader_win.h"
#include "helper_instance_win.h"
#include "wire_texts.h"

namespace zel {
namespace {

using testing::HelperInstance;
using testing::open_pipe;
using testing::read_to_end;
using testing::write_all;

class PipeServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { helper_ = new HelperInstance(); }
  static void TearDownTestSuite() {
    delete helper_;
    helper_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(helper_->ready()) << "helper did not start: " << helper_->process().err(); }

  // Sends raw bytes on a fresh connection and reads until the server closes it.
  static std::string exchange_raw(const std::string& bytes) {
    win::UniqueFile pipe = open_pipe(helper_->pipe_path());
    EXPECT_TRUE(pipe.valid());
    write_all(pipe.get(), bytes);
    return read_to_end(pipe.get());
  }

  static HelperInstance* helper_;
};

HelperInstance* PipeServerTest::helper_ = nullptr;

TEST_F(PipeServerTest, AnnouncesItselfAndAnswersPing) {
  const std::string path = win::to_utf8(helper_->pipe_path());
  EXPECT_EQ(helper_->process().out(), "[zel-tun-helper] console 模式，监听 " + path + "（Ctrl+C 退出）\n");
  EXPECT_TRUE(testing::file_eventually_contains(helper_->log_path(), "] listening on " + path + "\n"));
  auto line = exchange_line(helper_->pipe_path(), R"({"cmd":"ping"})", 10000);
  ASSERT_TRUE(line.ok()) << line.error().long_form();
  EXPECT_EQ(*line, testing::PONG);
}

TEST_F(PipeServerTest, ServesASecondClientWhileTheFirstIsConnected) {
  win::UniqueFile first = open_pipe(helper_->pipe_path());
  ASSERT_TRUE(first.valid());
  // The first client has sent nothing yet; the second is served regardless.
  auto second = exchange_line(helper_->pipe_path(), R"({"cmd":"ping"})", 10000);
  ASSERT_TRUE(second.ok()) << second.error().long_form();
  EXPECT_EQ(*second, testing::PONG);
  // The first one's request then comes in two pieces.
  write_all(first.get(), "{\"cmd\":");
  Sleep(100);
  write_all(first.get(), "\"ping\"}\n");
  EXPECT_EQ(read_to_end(first.get()), std::string(testing::PONG) + "\n");
}

TEST_F(PipeServerTest, AnswersExactlyTheFirstLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"cmd\":\"ping\"}\r\n", std::string(testing::PONG) + "\n"},
      {"{\"cmd\":\"ping\"}\n{\"cmd\":\"nope\"}\n", std::string(testing::PONG) + "\n"},
      {"  {\"cmd\":\"x\"}\t\n", "{\"ok\":false,\"error\":\"unimplemented cmd 'x'\"}\n"},
      {"\n", "{\"ok\":false,\"error\":\"bad json: EOF while parsing a value at line 1 column 0\"}\n"},
      // An answer longer than the ones written at once.
      {"{\"cmd\":\"" + std::string(20000, 'y') + "\"}\n",
       "{\"ok\":false,\"error\":\"unimplemented cmd '" + std::string(20000, 'y') + "'\"}\n"},
  };
  for (const auto& [request, response] : cases) EXPECT_EQ(exchange_raw(request), response) << request;
}

TEST_F(PipeServerTest, RefusesBadBytesWithoutAnAnswer) {
  EXPECT_EQ(exchange_raw("{\"cmd\":\"\xff\"}\n"), "");
  EXPECT_TRUE(
      testing::file_eventually_contains(helper_->log_path(), "] client error: stream did not contain valid UTF-8\n"));

  // A line longer than the cap is cut off unanswered; the writer may see the
  // pipe close under it.
  win::UniqueFile pipe = open_pipe(helper_->pipe_path());
  ASSERT_TRUE(pipe.valid());
  std::thread writer([handle = pipe.get()] { write_all(handle, std::string(MAX_REQUEST_LINE + 10, 'a')); });
  EXPECT_EQ(read_to_end(pipe.get()), "");
  writer.join();
  EXPECT_TRUE(
      testing::file_eventually_contains(helper_->log_path(), "] client error: request line exceeds 1048576 bytes\n"));
}

TEST_F(PipeServerTest, CarriesOutARequestWhoseClientLeftEarly) {
  {
    win::UniqueFile pipe = open_pipe(helper_->pipe_path());
    ASSERT_TRUE(pipe.valid());
    write_all(pipe.get(), "{\"cmd\":\"ping\"}");  // no line feed, then gone
  }
  // The end of the stream ends the line; writing the answer then fails
  // (ERROR_NO_DATA: the pipe is being closed).
  EXPECT_TRUE(testing::file_eventually_contains(helper_->log_path(), "] client error: ", 5000));
  EXPECT_TRUE(testing::file_eventually_contains(helper_->log_path(), "(os error 232)\n", 5000));
  // The server is unharmed.
  auto line = exchange_line(helper_->pipe_path(), R"({"cmd":"ping"})", 10000);
  EXPECT_TRUE(line.ok());
}

TEST_F(PipeServerTest, CreatesInstancesWithTheSpecifiedSecurityAndOptions) {
  win::UniqueFile pipe = open_pipe(helper_->pipe_path(), READ_CONTROL);
  ASSERT_TRUE(pipe.valid());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  win::UniqueLocal<PSECURITY_DESCRIPTOR> owned(descriptor);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr));
  win::UniqueLocal<LPWSTR> owned_text(text);
  EXPECT_EQ(std::wstring_view(text), PIPE_SDDL);
  // Judged on its own, whatever the constant says: nobody but SYSTEM and
  // Administrators may create instances (a squatter's way in) or change
  // the descriptor or its owner.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr) << "no DACL lets everyone do everything";
  BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
  size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  constexpr DWORD kForbidden =
      FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE | MAXIMUM_ALLOWED;
  bool users_may_connect = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    const PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (EqualSid(sid, system) || EqualSid(sid, admins)) continue;
    EXPECT_EQ(ace->Mask & kForbidden, 0u) << "ACE " << i << " mask 0x" << std::hex << ace->Mask;
    users_may_connect = users_may_connect || (ace->Mask & (FILE_READ_DATA | FILE_WRITE_DATA)) != 0;
  }
  EXPECT_TRUE(users_may_connect) << "the client runs as a standard user";

  DWORD flags = 0, out_size = 0, in_size = 0, max_instances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(pipe.get(), &flags, &out_size, &in_size, &max_instances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
  EXPECT_EQ(out_size, PIPE_BUFFER_SIZE);
  EXPECT_EQ(in_size, PIPE_BUFFER_SIZE);
  // Windows reports PIPE_UNLIMITED_INSTANCES (255); Wine keeps "unlimited" as ~0.
  EXPECT_TRUE(max_instances == PIPE_UNLIMITED_INSTANCES || max_instances == 0xFFFFFFFFu) << max_instances;
  // What Wine cannot enforce (first-instance flag, remote rejection) is
  // pinned down by the constants the server passes.
  EXPECT_EQ(PIPE_OPEN_MODE, 0x40000003u);
  EXPECT_EQ(PIPE_MODE, 0x8u);
}

// What a hostile local user can do to the pipe must never stop it serving.
class PipeAbuseTest : public ::testing::Test {
 protected:
  PipeAbuseTest() : helper_({{L"ZEL_FAKE_ROUTE_DIR", script_.path().native()}}) {}
  void SetUp() override { ASSERT_TRUE(helper_.ready()) << helper_.process().err(); }
  // The next instance may not exist yet: waits for it, as any client would.
  win::UniqueFile connect_waiting() const {
    win::UniqueFile pipe;
    for (int attempt = 0; !pipe && attempt < 100; ++attempt) {
      WaitNamedPipeW(helper_.pipe_path().c_str(), 100);
      pipe = testing::open_pipe(helper_.pipe_path());
    }
    return pipe;
  }
  std::string ping() const {
    auto line = exchange_line(helper_.pipe_path(), R"({"cmd":"ping"})", 10000);
    return line ? *line : line.error().long_form();
  }

  testing::TempDir script_;
  testing::HelperInstance helper_;
};

TEST_F(PipeAbuseTest, ConnectAndCloseAtOnceNeverEndsTheServer) {
  for (int i = 0; i < 500; ++i) {
    win::UniqueFile pipe = testing::open_pipe(helper_.pipe_path());
    if (!pipe) Sleep(1);  // every instance busy for a moment: try again
  }
  EXPECT_EQ(ping(), testing::PONG);
  EXPECT_EQ(helper_.process().wait(0), std::nullopt);  // still running
}

// Deadlines and the cap with short options, and the rule across accounts,
// are in pipe_server_test.cpp; here the helper's defaults under Wine, where
// every client is one account.
TEST_F(PipeAbuseTest, OneAccountHoldsAtMostThreeQuartersOfTheConnections) {
  std::vector<win::UniqueFile> idle;
  for (int i = 0; i < 64; ++i) {
    win::UniqueFile pipe = connect_waiting();
    ASSERT_TRUE(pipe.valid()) << i;
    idle.push_back(std::move(pipe));
  }
  // Fewer than its share: the session's own ping gets in.
  EXPECT_EQ(ping(), testing::PONG);
  while (idle.size() < MAX_CONNECTIONS * 3 / 4) {
    win::UniqueFile pipe = connect_waiting();
    ASSERT_TRUE(pipe.valid()) << idle.size();
    idle.push_back(std::move(pipe));
  }
  // Past it, a connection of the same session is closed at once, unanswered.
  win::UniqueFile refused = connect_waiting();
  ASSERT_TRUE(refused.valid());
  ASSERT_TRUE(testing::write_all(refused.get(), "{\"cmd\":\"ping\"}\n"));
  EXPECT_EQ(testing::read_to_end(refused.get()), "");
  EXPECT_TRUE(testing::file_eventually_contains(helper_.log_path(), " holds 96 connections already; refused\n"));
  // One gone, the session is served again.
  idle.pop_back();
  EXPECT_TRUE(testing::eventually([&] { return ping() == testing::PONG; }));
}

// Route commands run one at a time in a lane of their own: four slow ones
// queue there, and ping is answered while the first still runs.
// Route commands share a lane: one runs, one waits its turn, the others are
// answered busy at once, and ping is answered meanwhile.
TEST_F(PipeAbuseTest, SlowCommandsWaitTheirTurnAndDoNotHoldUpPing) {
  testing::write_file(script_ / L"delay-ms.txt", "3000");
  std::vector<std::thread> slow;
  std::atomic<int> answered{0};
  std::atomic<int> busy{0};
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back([&] {
      auto line =
          exchange_line(helper_.pipe_path(),
                        R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})", 30000);
      EXPECT_TRUE(line.ok());
      if (line && *line == R"({"ok":false,"error":"busy: another route command is in progress"})") ++busy;
      ++answered;
    });
  }
  auto started = [&] {
    const std::string calls = testing::read_file(script_ / L"calls.txt");
    int n = 0;
    for (auto at = calls.find("start "); at != std::string::npos; at = calls.find("start ", at + 1)) ++n;
    return n;
  };
  const ULONGLONG end = GetTickCount64() + 10000;
  while (started() < 1 && GetTickCount64() < end) Sleep(20);
  ASSERT_EQ(started(), 1);
  EXPECT_EQ(ping(), testing::PONG);
  EXPECT_TRUE(testing::eventually([&] { return busy.load() == 2; }, 2500));
  EXPECT_EQ(answered.load(), 2);  // ping came back while the first still ran
  EXPECT_EQ(started(), 1);        // and the one behind it waited its turn
  for (std::thread& t : slow) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(busy.load(), 2);
  EXPECT_EQ(started(), 2);
}

}  // namespace
}  // namespace zel
