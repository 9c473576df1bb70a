// Load and soak: 64 clients send a mix of what a hostile local user might
// (ping, malformed JSON, unknown commands, invalid UTF-8, over-long lines,
// connect-and-close, idle connections) to the real helper in console mode.
// Every answer must be exactly the expected one, nothing may be logged but
// what those requests call for, and afterwards the helper must hold what it
// held before: threads, handles, working set.
//
//   soak.exe [REQUESTS]   (default 10000; exit code 0 when everything held)
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/pipe_client_win.h"
#include "client_error_tally.h"
#include "common/win/handle_win.h"
#include "control/pipe_server_win.h"
#include "control/request_reader_win.h"
#include "helper_instance_win.h"
#include "process_util_win.h"
#include "protocol/dispatch.h"

namespace zel {
namespace {

constexpr int kClients = 64;
constexpr std::size_t kWorkingSetSlack = 2 * 1024 * 1024;
constexpr ULONG kHandleSlack = 8;
constexpr int kThreadSlack = 2;

// What the helper holds, read from outside. GetProcessHandleCount reads 0
// under Wine; the system's handle table (SystemHandleInformation) does not.
struct Holdings {
  int threads = 0;
  ULONG handles = 0;
  std::size_t working_set = 0;
};

ULONG handle_count(DWORD pid) {
  struct Entry {
    ULONG pid;
    BYTE type;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16), buffer.data(),
                                                     static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<NTSTATUS>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return 0;
    const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
    const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG_PTR));
    ULONG mine = 0;
    for (ULONG i = 0; i < count; ++i) mine += entries[i].pid == pid ? 1 : 0;
    return mine;
  }
}

Holdings holdings(HANDLE process) {
  Holdings held;
  const DWORD pid = GetProcessId(process);
  win::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    held.threads += entry.th32OwnerProcessID == pid ? 1 : 0;
  }
  held.handles = handle_count(pid);
  PROCESS_MEMORY_COUNTERS counters{};
  if (GetProcessMemoryInfo(process, &counters, sizeof counters)) held.working_set = counters.WorkingSetSize;
  return held;
}

enum class Kind { Ping, Malformed, Unknown, BadUtf8, OverLong, ConnectAndClose, Idle };

Kind kind_of(int n) {
  if (n % 500 == 499) return Kind::OverLong;  // a megabyte each: rare
  switch (n % 6) {
    case 0: return Kind::Ping;
    case 1: return Kind::Malformed;
    case 2: return Kind::Unknown;
    case 3: return Kind::BadUtf8;
    case 4: return Kind::ConnectAndClose;
    default: return n % 12 == 11 ? Kind::Idle : Kind::Ping;
  }
}

win::UniqueFile connect(const std::wstring& pipe) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    win::UniqueFile handle = testing::open_pipe(pipe);
    if (handle) return handle;
    WaitNamedPipeW(pipe.c_str(), 100);
  }
  return {};
}

// Sends `bytes` and reads until the helper closes; "" when it answered nothing.
std::string raw_exchange(const std::wstring& pipe, const std::string& bytes) {
  win::UniqueFile handle = connect(pipe);
  if (!handle) return "<no connection>";
  testing::write_all(handle.get(), bytes);
  return testing::read_to_end(handle.get());
}

struct Tally {
  std::atomic<int> wrong{0};
  std::atomic<int> bad_utf8{0};
  std::atomic<int> over_long{0};
};

void run_one(const std::wstring& pipe, int n, Tally& tally) {
  const std::string line_for[] = {R"({"cmd":"ping"})", R"({"cmd":"ping",)", R"({"cmd":"no-such-command"})"};
  auto expect = [&](const std::string& request, const std::string& got) {
    const std::string want = encode_response(handle_request(request, portable_commands())) + "\n";
    if (got != want) {
      if (tally.wrong++ < 5) std::fprintf(stderr, "request %d: sent %s, got '%s'\n", n, request.c_str(), got.c_str());
    }
  };
  switch (kind_of(n)) {
    case Kind::Ping: expect(line_for[0], raw_exchange(pipe, line_for[0] + "\n")); break;
    case Kind::Malformed: expect(line_for[1], raw_exchange(pipe, line_for[1] + "\n")); break;
    case Kind::Unknown: expect(line_for[2], raw_exchange(pipe, line_for[2] + "\n")); break;
    case Kind::BadUtf8:
      ++tally.bad_utf8;
      if (!raw_exchange(pipe, "{\"cmd\":\"\xc3\x28\"}\n").empty()) ++tally.wrong;
      break;
    case Kind::OverLong:
      ++tally.over_long;
      if (!raw_exchange(pipe, std::string(MAX_REQUEST_LINE + 10, 'a')).empty()) ++tally.wrong;
      break;
    case Kind::ConnectAndClose: connect(pipe); break;
    case Kind::Idle: {
      win::UniqueFile idle = connect(pipe);
      Sleep(200);
      break;
    }
  }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int soak(int requests) {
  testing::HelperInstance helper;
  if (!helper.ready()) {
    std::fprintf(stderr, "the helper did not start\n");
    return 1;
  }
  const std::wstring pipe = helper.pipe_path();
  Tally tally;
  // Warm up with full concurrency, so that pools and caches exist before
  // the figures are taken.
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] { (void)exchange_line(pipe, R"({"cmd":"ping"})", 30000); });
  for (std::thread& client : clients) client.join();
  Sleep(500);
  const Holdings before = holdings(helper.process().handle());

  clients.clear();
  std::atomic<int> next{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int n = next++; n < requests; n = next++) run_one(pipe, n, tally);
    });
  }
  for (std::thread& client : clients) client.join();
  Sleep(1000);  // the last connections end on the helper's side
  const Holdings after = holdings(helper.process().handle());

  // At most 20 client errors are written in any 10 s; the rest are counted
  // in a summary once their window has ended (within a sweep after it).
  const std::size_t expected_errors = static_cast<std::size_t>(tally.bad_utf8 + tally.over_long);
  std::string log;
  testing::ClientErrorTally errors;
  testing::eventually(
      [&] {
        log = testing::read_file(helper.log_path());
        errors = testing::tally_client_errors(log);
        return errors.written + errors.held >= expected_errors;
      },
      15000);
  const std::size_t entries = count_of(log, "[unix_ms=");
  // The sidecar's state and "listening on", then the client errors.
  const std::size_t expected_entries = 2 + errors.written + errors.summaries;
  const bool log_ok =
      errors.count("stream did not contain valid UTF-8") + errors.count("request line exceeds 1048576 bytes") ==
          errors.written &&
      errors.written + errors.held == expected_errors && errors.most_in_10s <= 20 && entries == expected_entries;
  const bool held = after.threads <= before.threads + kThreadSlack && after.handles <= before.handles + kHandleSlack &&
                    after.working_set <= before.working_set + kWorkingSetSlack;

  std::printf("requests %d from %d clients: %d wrong answers\n", requests, kClients, tally.wrong.load());
  std::printf("client errors %zu: %zu logged, %zu in %zu summaries; at most %zu in 10 s%s\n", expected_errors,
              errors.written, errors.held, errors.summaries, errors.most_in_10s, log_ok ? "" : "  UNEXPECTED");
  std::printf("%-12s %12s %12s\n", "", "before", "after");
  std::printf("%-12s %12d %12d\n", "threads", before.threads, after.threads);
  std::printf("%-12s %12lu %12lu\n", "handles", before.handles, after.handles);
  std::printf("%-12s %12zu %12zu\n", "working set", before.working_set, after.working_set);
  if (!log_ok) std::fprintf(stderr, "%s\n", log.substr(0, 4000).c_str());
  const bool passed = tally.wrong == 0 && log_ok && held;
  // The line ctest looks for: an exit status alone may be forged by whoever
  // ends the process.
  if (passed) std::printf("soak: passed\n");
  return passed ? 0 : 1;
}

}  // namespace
}  // namespace zel

int main(int argc, char** argv) { return zel::soak(argc > 1 ? std::atoi(argv[1]) : 10000); }
