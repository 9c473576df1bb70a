// The pipe server in process, with a command table of the test's own.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "client/pipe_client_win.h"
#include "control/pipe_server_win.h"
#include "process_util_win.h"
#include "scoped_env_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

Response throws_runtime_error(const Request&) { throw std::runtime_error("table exploded"); }

// A server on a pipe of its own, run by two workers.
class ServerInProcess {
 public:
  explicit ServerInProcess(std::span<const Command> commands)
      : path_("\\\\.\\pipe\\zel-test-inproc-" + std::to_string(GetCurrentProcessId())) {
    auto serve = [this, commands]() -> asio::awaitable<void> {
      (void)co_await run_pipe_server(path_, commands, context_.get_executor());
    };
    asio::co_spawn(asio::make_strand(context_), serve, asio::detached);
    for (auto& worker : workers_) worker = std::thread([this] { context_.run(); });
  }
  ~ServerInProcess() {
    context_.stop();
    for (auto& worker : workers_) worker.join();
  }
  std::wstring path() const { return std::wstring(path_.begin(), path_.end()); }

 private:
  std::string path_;
  asio::io_context context_;
  std::thread workers_[2];
};

TEST(PipeServerInProcessTest, ACommandThatThrowsIsAnsweredAndLogged) {
  testing::TempDir data;
  testing::ScopedEnv program_data(L"ProgramData", data.path().c_str());
  static constexpr Command kCommands[] = {
      {"ping", &ping_command, false},
      {"explode", &throws_runtime_error, false},
      {"explode-slowly", &throws_runtime_error, true},
  };
  ServerInProcess server(kCommands);
  ASSERT_TRUE(testing::wait_for_pipe(server.path(), 10000));
  for (const char* cmd : {"explode", "explode-slowly"}) {
    auto line = exchange_line(server.path(), std::string(R"({"cmd":")") + cmd + R"("})", 10000);
    ASSERT_TRUE(line.ok()) << line.error().long_form();
    EXPECT_EQ(*line, R"({"ok":false,"error":"internal error: table exploded"})");
  }
  // The server is unharmed.
  auto pong = exchange_line(server.path(), R"({"cmd":"ping"})", 10000);
  EXPECT_TRUE(pong.ok());
  const std::string log = testing::read_file(data / L"nimbrook" / L"tun-helper.log");
  std::size_t entries = 0;
  for (auto at = log.find("] client error: internal error: table exploded\n"); at != std::string::npos;
       at = log.find("] client error: internal error: table exploded\n", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << log;
}

}  // namespace
}  // namespace zel
