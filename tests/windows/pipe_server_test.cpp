// The pipe server in process, with a command table and options of the
// test's own: short deadlines, small caps, and the client's session from a
// stand-in (under Wine every client is in one session).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "client/pipe_client_win.h"
#include "control/pipe_server_win.h"
#include "process_util_win.h"
#include "requester_win.h"
#include "scoped_env_win.h"
#include "temp_dir_win.h"
#include "wire_texts.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

Response throws_runtime_error(const Request&) { throw std::runtime_error("table exploded"); }

const Command kPingOnly[] = {{"ping", &without_client<&ping_command>, false}};

// A server on a pipe of its own, run by two workers; this object's thread
// waits for it, as a host's would. Its log goes to a folder of its own.
class ServerInProcess {
 public:
  explicit ServerInProcess(std::span<const Command> commands, PipeServerOptions options = {},
                           std::string name = "inproc")
      : program_data_(L"ProgramData", data_.path().c_str()),
        path_("\\\\.\\pipe\\zel-test-" + name + "-" + std::to_string(GetCurrentProcessId())),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    for (auto& worker : workers_) worker = std::thread([this] { context_.run(); });
    host_ = std::thread([this, commands, options = std::move(options)]() mutable {
      ended_ = serve_pipe(path_, commands, context_.get_executor(), command_pool_, stop_.get(), std::move(options));
    });
    EXPECT_TRUE(testing::wait_for_pipe(path(), 10000)) << "the server did not start";
  }
  ~ServerInProcess() {
    SetEvent(stop_.get());
    host_.join();
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
  }
  std::wstring path() const { return std::wstring(path_.begin(), path_.end()); }
  std::filesystem::path log_path() const { return data_ / L"nimbrook" / L"tun-helper.log"; }
  std::string log() const { return testing::read_file(log_path()); }
  std::string ping() const {
    auto line = exchange_line(path(), R"({"cmd":"ping"})", 10000);
    return line ? *line : line.error().long_form();
  }
  // Connects, waiting for an instance as any client would.
  win::UniqueFile connect() const {
    win::UniqueFile pipe;
    for (int attempt = 0; !pipe && attempt < 100; ++attempt) {
      WaitNamedPipeW(path().c_str(), 100);
      pipe = testing::open_pipe(path());
    }
    return pipe;
  }

 private:
  testing::TempDir data_;
  testing::ScopedEnv program_data_;
  std::string path_;
  win::UniqueHandle stop_;
  asio::io_context context_;
  RefusalLog refusals_;
  // Goes before the context: its commands post their answers there.
  CommandPool command_pool_{refusals_};
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread workers_[2];
  std::thread host_;
  std::optional<Error> ended_;
};

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

PipeServerOptions short_deadlines() {
  PipeServerOptions options;
  options.request_timeout = 300ms;
  options.answer_timeout = 300ms;
  options.sweep_interval = 50ms;
  return options;
}

TEST(PipeServerInProcessTest, ACommandThatThrowsIsAnsweredAndLogged) {
  static const Command kCommands[] = {
      {"ping", &without_client<&ping_command>, false},
      {"explode", &without_client<&throws_runtime_error>, false},
      {"explode-slowly", &without_client<&throws_runtime_error>, true},
  };
  ServerInProcess server(kCommands);
  ASSERT_TRUE(testing::wait_for_pipe(server.path(), 10000));
  for (const char* cmd : {"explode", "explode-slowly"}) {
    auto line = exchange_line(server.path(), std::string(R"({"cmd":")") + cmd + R"("})", 10000);
    ASSERT_TRUE(line.ok()) << line.error().long_form();
    EXPECT_EQ(*line, R"({"ok":false,"error":"internal error: table exploded"})");
  }
  // The server is unharmed.
  EXPECT_EQ(server.ping(), testing::PONG);
  const std::string log = server.log();
  EXPECT_EQ(count(log, "] client error: internal error: table exploded\n"), 2u) << log;
}

TEST(PipeServerInProcessTest, IdleConnectionsNeitherBlockOthersNorStayForEver) {
  ServerInProcess server(kPingOnly, short_deadlines());
  std::vector<win::UniqueFile> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(server.connect());
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  EXPECT_EQ(server.ping(), testing::PONG);
  // A connection with half a request is idle too.
  ASSERT_TRUE(testing::write_all(idle.front().get(), "{\"cmd\":"));
  for (const win::UniqueFile& pipe : idle) EXPECT_EQ(testing::read_to_end(pipe.get()), "");  // closed, unanswered
  EXPECT_TRUE(testing::file_eventually_contains(server.log_path(), "] client error: no request within 300 ms\n"));
}

TEST(PipeServerInProcessTest, AnAnswerNeverReadDoesNotHoldTheConnection) {
  ServerInProcess server(kPingOnly, short_deadlines());
  // The answer echoes the 200 KB name: more than the pipe's buffer.
  win::UniqueFile pipe = server.connect();
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(testing::write_all(pipe.get(), "{\"cmd\":\"" + std::string(200'000, 'x') + "\"}\n"));
  EXPECT_TRUE(testing::file_eventually_contains(server.log_path(), "] client error: answer not read within 300 ms\n"));
  // Closed: what was written is there, then the end.
  EXPECT_LT(testing::read_to_end(pipe.get()).size(), 200'000u);
  EXPECT_EQ(server.ping(), testing::PONG);
}

TEST(PipeServerInProcessTest, TwoServersKeepDeadlinesOfTheirOwn) {
  PipeServerOptions patient;
  patient.request_timeout = 60s;
  ServerInProcess quick(kPingOnly, short_deadlines(), "quick");
  ServerInProcess slow(kPingOnly, patient, "slow");
  win::UniqueFile on_quick = quick.connect();
  win::UniqueFile on_slow = slow.connect();
  ASSERT_TRUE(on_quick.valid());
  ASSERT_TRUE(on_slow.valid());
  EXPECT_EQ(testing::read_to_end(on_quick.get()), "");  // closed by its server's sweep
  // The other server's connection is still open: its request is answered.
  ASSERT_TRUE(testing::write_all(on_slow.get(), "{\"cmd\":\"ping\"}\n"));
  EXPECT_EQ(testing::read_to_end(on_slow.get()), std::string(testing::PONG) + "\n");
}

// What the server told its host about overlapping connections, in order.
class OverlapRecord {
 public:
  std::function<void(bool)> hook() {
    return [this](bool overlapping) {
      std::lock_guard<std::mutex> guard(lock_);
      told_.push_back(overlapping);
    };
  }
  std::vector<bool> told() {
    std::lock_guard<std::mutex> guard(lock_);
    return told_;
  }

 private:
  std::mutex lock_;
  std::vector<bool> told_;
};

TEST(PipeServerInProcessTest, TheHostIsToldWhileConnectionsOverlap) {
  OverlapRecord record;
  PipeServerOptions options = short_deadlines();
  options.overlapping = record.hook();
  ServerInProcess server(kPingOnly, options);
  // One client after another never leaves the host told that connections
  // overlap. (A client may connect before the server has given back the
  // last one's place, a brief overlap the host may hear of; the counting
  // itself is ConnectionSlotsTest's.)
  const auto settled = [&] {
    const std::vector<bool> told = record.told();
    return told.empty() || !told.back();
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(server.ping(), testing::PONG);
    EXPECT_TRUE(testing::eventually(settled, 5000)) << i;
  }

  // A connection waiting for its request while another is answered does.
  win::UniqueFile idle = server.connect();
  ASSERT_TRUE(idle.valid());
  EXPECT_EQ(server.ping(), testing::PONG);
  std::vector<bool> told = record.told();
  EXPECT_NE(std::find(told.begin(), told.end(), true), told.end());
  // Once the idle one is closed by its deadline, the last word is that
  // nothing overlaps.
  EXPECT_EQ(testing::read_to_end(idle.get()), "");
  EXPECT_TRUE(testing::eventually(
      [&] {
        told = record.told();
        return !told.empty() && !told.back();
      },
      5000));
}

// Accounts handed out in the order clients are accepted (one instance
// listens at a time, so that is the order they connect in).
class ScriptedAccounts {
 public:
  void next(const std::string& account, int clients) {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < clients; ++i) queue_.push_back(account);
  }
  std::function<Result<std::string>(HANDLE)> provider() {
    return [this](HANDLE) -> Result<std::string> {
      std::lock_guard<std::mutex> guard(lock_);
      if (queue_.empty()) return Error("no account scripted");
      std::string account = queue_.front();
      queue_.pop_front();
      return account;
    };
  }

 private:
  std::mutex lock_;
  std::deque<std::string> queue_;
};

TEST(PipeServerInProcessTest, OneAccountHoldsAtMostThreeQuartersOfThePlaces) {
  ScriptedAccounts accounts;
  PipeServerOptions options;
  options.max_connections = 8;  // 6 for one account
  options.client_account = accounts.provider();
  ServerInProcess server(kPingOnly, options);

  accounts.next("S-1-5-21-1", 6);
  std::vector<win::UniqueFile> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(server.connect());
    ASSERT_TRUE(held.back().valid()) << i;
  }
  // The account's next connection is closed at once, unanswered.
  accounts.next("S-1-5-21-1", 1);
  win::UniqueFile refused = server.connect();
  ASSERT_TRUE(refused.valid());
  EXPECT_EQ(testing::read_to_end(refused.get()), "");
  EXPECT_TRUE(testing::file_eventually_contains(
      server.log_path(), "] client error: account S-1-5-21-1 holds 6 connections already; refused\n"));
  // Another account finds its quarter free.
  accounts.next("S-1-5-21-2", 1);
  EXPECT_EQ(server.ping(), testing::PONG);
}

TEST(PipeServerInProcessTest, AFullServerTakesTheNextClientWhenAConnectionEnds) {
  ScriptedAccounts accounts;
  PipeServerOptions options;
  options.max_connections = 8;
  options.client_account = accounts.provider();
  ServerInProcess server(kPingOnly, options);
  accounts.next("S-1", 6);
  accounts.next("S-2", 2);
  std::vector<win::UniqueFile> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(server.connect());
    ASSERT_TRUE(held.back().valid()) << i;
  }
  // Full: a third account's client waits ...
  accounts.next("S-3", 1);
  std::atomic<bool> answered{false};
  std::string answer;
  std::thread client([&] {
    auto line = exchange_line(server.path(), R"({"cmd":"ping"})", 30000);
    answer = line ? *line : line.error().long_form();
    answered = true;
  });
  EXPECT_FALSE(testing::eventually([&] { return answered.load(); }, 500));
  // ... and is served once a connection ends.
  held.back().reset();
  client.join();
  EXPECT_EQ(answer, testing::PONG);
}

HANDLE g_release_hang = nullptr;
Response hang(const Request&) {
  WaitForSingleObject(g_release_hang, 30000);
  return ping_command(Request{});
}

// The client that connects to the instance a full server keeps listening
// has its request deadline from its connection: while every place is held
// by a command that does not end, it is closed unanswered at that deadline,
// and the server serves again once the places come free.
TEST(PipeServerInProcessTest, AClientOnTheSpareInstanceOfAFullServerIsNotKeptWaiting) {
  static const Command kCommands[] = {
      {"ping", &without_client<&ping_command>, false},
      {"hang", &without_client<&hang>, true},
  };
  win::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_release_hang = release.get();
  PipeServerOptions options = short_deadlines();
  options.request_timeout = 1000ms;
  options.max_connections = 4;
  // Every client an account of its own: no share is reached.
  options.client_account = [n = std::make_shared<std::atomic<int>>(0)](HANDLE) -> Result<std::string> {
    return "S-" + std::to_string(++*n);
  };
  ServerInProcess server(kCommands, options);
  std::vector<win::UniqueFile> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(server.connect());
    ASSERT_TRUE(held.back().valid()) << i;
    ASSERT_TRUE(testing::write_all(held.back().get(), "{\"cmd\":\"hang\"}\n"));
  }
  Sleep(300);  // all four are in their command
  win::UniqueFile spare = server.connect();
  ASSERT_TRUE(spare.valid());
  ASSERT_TRUE(testing::write_all(spare.get(), "{\"cmd\":\"ping\"}\n"));
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(testing::read_to_end(spare.get()), "");
  EXPECT_LT(GetTickCount64() - start, 10000u) << "the spare client waited for a place without a bound";
  EXPECT_TRUE(testing::file_eventually_contains(server.log_path(),
                                                "] client error: no place free within 1 s of connecting; closed\n"))
      << server.log();
  SetEvent(release.get());
  for (auto& pipe : held) EXPECT_EQ(testing::read_to_end(pipe.get()), std::string(testing::PONG) + "\n");
  EXPECT_EQ(server.ping(), testing::PONG);
}

// Under Wine only a holder with one instance at most keeps the name from
// another server.
win::UniqueFile squat(const std::wstring& path) {
  return win::UniqueFile(
      CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
}

TEST(PipeServerInProcessTest, ATakenNameEndsTheServerUnlessItIsToWaitItOut) {
  testing::TempDir data;
  testing::ScopedEnv program_data(L"ProgramData", data.path().c_str());
  const std::string path = "\\\\.\\pipe\\zel-test-squatted-" + std::to_string(GetCurrentProcessId());
  const std::wstring wide(path.begin(), path.end());
  win::UniqueFile squatter = squat(wide);
  ASSERT_TRUE(squatter.valid());
  asio::io_context context;

  // Console mode: the error, at once.
  RefusalLog refusals;
  CommandPool commands(refusals);
  auto failed = serve_pipe(path, kPingOnly, context.get_executor(), commands, nullptr);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->os_code(), static_cast<std::uint32_t>(ERROR_PIPE_BUSY)) << failed->long_form();

  // Service mode: retried until stopped, and a stop during a pause ends it.
  PipeServerOptions options;
  options.retry_first_instance = true;
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::optional<Error> ended = Error("not yet");
  std::thread service(
      [&] { ended = serve_pipe(path, kPingOnly, context.get_executor(), commands, stop.get(), options); });
  const std::filesystem::path log = data / L"nimbrook" / L"tun-helper.log";
  EXPECT_TRUE(testing::file_eventually_contains(log, "] pipe accept: first instance failed: "));
  SetEvent(stop.get());
  service.join();
  EXPECT_FALSE(ended.has_value());
  EXPECT_NE(testing::read_file(log).find("(os error 231); retrying\n"), std::string::npos) << testing::read_file(log);
  EXPECT_EQ(testing::read_file(log).find("listening on"), std::string::npos);
}

// A failure of the first instance that is not a taken name cannot be waited
// out: even in service mode it ends the server at once, with its error.
TEST(PipeServerInProcessTest, OnlyATakenNameIsWaitedOut) {
  testing::TempDir data;
  testing::ScopedEnv program_data(L"ProgramData", data.path().c_str());
  asio::io_context context;
  RefusalLog refusals;
  CommandPool commands(refusals);
  PipeServerOptions options;
  options.retry_first_instance = true;
  win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Not under \\.\pipe\: the system finds no such path.
  auto failed =
      serve_pipe("\\\\.\\no-pipe-here\\zel-test", kPingOnly, context.get_executor(), commands, stop.get(), options);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->os_code(), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND)) << failed->long_form();
  EXPECT_EQ(testing::read_file(data / L"nimbrook" / L"tun-helper.log").find("retrying"), std::string::npos);
}

// A descriptor that cannot be built leaves the system's default one: the
// server says so and serves all the same.
TEST(PipeServerInProcessTest, ADescriptorThatCannotBeBuiltIsLoggedAndTheDefaultServes) {
  PipeServerOptions options;
  options.descriptor = L"D:(this is no descriptor";
  ServerInProcess server(kPingOnly, options);
  EXPECT_EQ(server.ping(), testing::PONG);
  EXPECT_NE(server.log().find("] WARN: 管道安全描述符构造失败，退回默认 ACL（标准用户可能 EPERM 连不上）\n"),
            std::string::npos)
      << server.log();
}

// Who asked is read as the request line arrives, by the worker that read
// it, which is itself again afterwards.
TEST(PipeServerInProcessTest, ACommandThatNamesItsClientGetsTheAccountFromThePipe) {
  static ClientIdentity seen;
  static const Command kCommands[] = {
      {"who", [](const Request&, const ClientIdentity& client) { return seen = client, Response{}; }, true, true},
      {"who-now", [](const Request&, const ClientIdentity& client) { return seen = client, Response{}; }, false, true},
  };
  ServerInProcess server(kCommands);
  for (const char* cmd : {"who", "who-now"}) {
    SCOPED_TRACE(cmd);
    seen = {};
    auto line = exchange_line(server.path(), std::string(R"({"cmd":")") + cmd + R"("})", 10000);
    ASSERT_TRUE(line.ok()) << line.error().long_form();
    EXPECT_EQ(seen.pid, GetCurrentProcessId());
    EXPECT_EQ(seen.user, testing::this_account());
  }
}

// A client that lends no token asks for no change: the commands that record
// who asked refuse it; the others answer.
TEST(PipeServerInProcessTest, AClientWithoutIdentityIsRefusedEveryChange) {
  static std::atomic<int> runs{0};
  static const Command kCommands[] = {
      {"ping", &without_client<&ping_command>, false},
      {"change", [](const Request&, const ClientIdentity&) { return ++runs, Response{}; }, true, true},
      {"change-now", [](const Request&, const ClientIdentity&) { return ++runs, Response{}; }, false, true},
  };
  PipeServerOptions options;
  options.read_client = [](HANDLE pipe) {
    PipeClient anonymous = read_pipe_client(pipe);
    anonymous.sid.clear();
    return anonymous;
  };
  ServerInProcess server(kCommands, options);
  runs = 0;
  for (const char* cmd : {"change", "change-now"}) {
    auto line = exchange_line(server.path(), std::string(R"({"cmd":")") + cmd + R"("})", 10000);
    ASSERT_TRUE(line.ok()) << line.error().long_form();
    EXPECT_EQ(*line, std::string(R"({"ok":false,"error":")") + IDENTITY_UNAVAILABLE + "\"}") << cmd;
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(server.ping(), testing::PONG);
  EXPECT_TRUE(testing::file_eventually_contains(server.log_path(), std::string("] change: ") + IDENTITY_UNAVAILABLE));
  EXPECT_NE(server.log().find("] change: requested by pid=" + std::to_string(GetCurrentProcessId())), std::string::npos)
      << server.log();
}

HANDLE g_release_lane = nullptr;
std::atomic<int> g_lane_runs{0};
Response stall_in_lane(const Request&) {
  ++g_lane_runs;
  WaitForSingleObject(g_release_lane, 30000);
  return ping_command(Request{});
}

// One request runs in a lane and one waits behind it; a third is answered
// busy at once, the waiting one is answered busy at its deadline, and one
// whose client has gone when its turn comes never runs.
TEST(PipeServerInProcessTest, ALaneHoldsOneRunningAndOneWaitingRequest) {
  static const Command kCommands[] = {
      {"ping", &without_client<&ping_command>, false},
      {"start", &without_client<&stall_in_lane>, true, true, CommandLane::core_start},
  };
  win::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_release_lane = release.get();
  g_lane_runs = 0;
  PipeServerOptions options;
  options.lane_wait = 1500ms;
  ServerInProcess server(kCommands, options);
  const std::string busy = std::string(R"({"ok":false,"error":")") + CORE_START_BUSY + "\"}\n";
  auto send = [&](win::UniqueFile& pipe) {
    pipe = server.connect();
    ASSERT_TRUE(pipe.valid());
    ASSERT_TRUE(testing::write_all(pipe.get(), "{\"cmd\":\"start\"}\n"));
  };

  win::UniqueFile running, waiting, turned_away, leaving;
  send(running);
  ASSERT_TRUE(testing::eventually([] { return g_lane_runs.load() == 1; }, 5000));
  send(waiting);
  Sleep(200);
  send(turned_away);
  EXPECT_EQ(testing::read_to_end(turned_away.get()), busy);
  // The waiting one hears at its deadline, its command never run.
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(testing::read_to_end(waiting.get()), busy);
  EXPECT_GE(GetTickCount64() - start, 1000u);
  // Its place is free again: the next waits, then leaves before its turn.
  send(leaving);
  Sleep(200);
  leaving.reset();
  EXPECT_EQ(server.ping(), testing::PONG);  // the lane holds no one else
  SetEvent(release.get());
  EXPECT_EQ(testing::read_to_end(running.get()), std::string(testing::PONG) + "\n");
  EXPECT_TRUE(testing::file_eventually_contains(server.log_path(), " left before its turn; dropped\n"));
  EXPECT_EQ(g_lane_runs.load(), 1);
  EXPECT_EQ(count(server.log(), std::string("] start: ") + CORE_START_BUSY), 2u) << server.log();
}

}  // namespace
}  // namespace zel
