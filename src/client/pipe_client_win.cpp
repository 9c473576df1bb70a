/*
 * Sends one request line over a named pipe and returns the first line that comes back. The
 * connection is made first, then the caller's check judges the server, and only after that does
 * the request leave. Pipe I/O is overlapped so that each read and write can be given up in time;
 * connecting, writing and reading all draw on one deadline fixed at the start. Nothing is kept
 * between calls: one exchange uses one connection.
 */
#include "client/pipe_client_win.h"

#include <algorithm>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"

namespace zel {

namespace {

// A fixed end time rather than a timeout per step, so slow steps use up the budget of later ones.
// With 5000 ms given at tick 100000 the end is 105000, and at tick 104200 there are 800 ms left.
class Deadline {
 public:
  explicit Deadline(DWORD timeout_ms) : end_(GetTickCount64() + timeout_ms) {}
  DWORD remaining() const {
    const ULONGLONG now = GetTickCount64();
    // The subtraction is unsigned, so a passed end must be caught first or it would wrap to a huge
    // wait. The cast loses nothing, as the rest never exceeds the DWORD the deadline was built
    // from.
    return now >= end_ ? 0 : static_cast<DWORD>(end_ - now);
  }

 private:
  ULONGLONG end_;
};

// A successful wait reserves nothing: another client may take the free instance first, so the loop
// opens again and may find the pipe busy once more.
Result<win::UniqueFile> connect(const std::wstring& path, const Deadline& deadline, PipeOpener open) {
  for (;;) {
    // Identification only: whoever owns the pipe name (a user's squatting
    // server while the service is down) may learn who we are, never act as us.
    win::UniqueFile pipe(open(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return pipe;
    const DWORD code = GetLastError();
    if (code != ERROR_PIPE_BUSY)
      return win::os_error(code, "CreateFileW").context("cannot connect to the helper's pipe");
    // Every instance is taken: wait for one to become free.
    if (deadline.remaining() == 0 || !WaitNamedPipeW(path.c_str(), deadline.remaining())) {
      // With the deadline already passed no wait was made, and the code is the one the failed open
      // left. A zero code becomes a timeout, so that a failure never carries a success code.
      const DWORD wait_code = GetLastError();
      return win::os_error(wait_code == ERROR_SUCCESS ? ERROR_SEM_TIMEOUT : wait_code, "WaitNamedPipeW")
          .context("the helper's pipe stayed busy");
    }
  }
}

// One overlapped read or write, bounded by the deadline.
Result<DWORD> transfer(HANDLE pipe, bool write, void* data, DWORD size, const Deadline& deadline) {
  // Manual reset: the event stays signalled after the wait below, so the later result query still
  // finds the operation finished.
  win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return win::last_error("CreateEventW");
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const BOOL done =
      write ? WriteFile(pipe, data, size, nullptr, &overlapped) : ReadFile(pipe, data, size, nullptr, &overlapped);
  // An operation that finished at once skips the wait but still gets its byte count from
  // GetOverlappedResult, since no count pointer was passed to the call.
  if (!done) {
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return win::os_error(code, write ? "WriteFile" : "ReadFile");
    if (WaitForSingleObject(event.get(), deadline.remaining()) == WAIT_TIMEOUT) {
      CancelIoEx(pipe, &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);  // the buffer must outlive the I/O
      return Error("timed out waiting for the helper");
    }
  }
  DWORD transferred = 0;
  if (!GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) return win::last_error("GetOverlappedResult");
  return transferred;
}

}  // namespace

Result<std::string> exchange_line(const std::wstring& pipe_path, std::string_view request, DWORD timeout_ms,
                                  const ServerCheck& check) {
  return exchange_line_with(&CreateFileW, pipe_path, request, timeout_ms, check);
}

Result<std::string> exchange_line_with(PipeOpener open, const std::wstring& pipe_path, std::string_view request,
                                       DWORD timeout_ms, const ServerCheck& check) {
  // Made before connecting, so time spent waiting for a busy pipe shortens what is left for the
  // request and the answer.
  const Deadline deadline(timeout_ms);
  auto pipe = connect(pipe_path, deadline, open);
  if (!pipe) return std::move(pipe).error();
  if (check) {
    ULONG server_pid = 0;
    if (!GetNamedPipeServerProcessId(pipe->get(), &server_pid)) {
      return win::last_error("GetNamedPipeServerProcessId").context("cannot tell which process serves the pipe");
    }
    if (auto accepted = check(pipe->get(), server_pid); !accepted) return std::move(accepted).error();
  }

  std::string out(request);
  out += '\n';
  // A write may take fewer bytes than offered; the loop goes on from the first unsent byte until
  // the line feed is out too.
  for (std::size_t sent = 0; sent < out.size();) {
    auto n = transfer(pipe->get(), true, out.data() + sent, static_cast<DWORD>(out.size() - sent), deadline);
    if (!n) return std::move(n).error().context("cannot send the request");
    sent += *n;
  }

  std::string line;
  char buffer[8192];
  for (;;) {
    // Never more than one byte past the cap: enough to tell it was passed.
    const std::size_t room = MAX_ANSWER_BYTES + 1 - line.size();
    auto n = transfer(pipe->get(), false, buffer, static_cast<DWORD>(std::min(room, sizeof buffer)), deadline);
    if (!n) {
      // Not an error in itself: bytes that came without a line feed before the close are returned
      // below as the answer, and only an empty line is refused.
      if (n.error().os_code() == ERROR_BROKEN_PIPE) break;  // the helper closed the connection
      return std::move(n).error().context("cannot read the response");
    }
    // Earlier chunks held no line feed, so the search starts at the new bytes. Whatever follows
    // the line feed in the same chunk is dropped.
    const std::size_t searched = line.size();
    line.append(buffer, *n);
    if (const auto end = line.find('\n', searched); end != std::string::npos) {
      if (end > MAX_ANSWER_BYTES) break;
      line.resize(end);
      return line;
    }
    if (line.size() > MAX_ANSWER_BYTES) break;
  }
  if (line.size() > MAX_ANSWER_BYTES) {
    return Error("the answer is longer than " + std::to_string(MAX_ANSWER_BYTES) +
                 " bytes; no helper answers that much");
  }
  if (line.empty()) return Error("the helper closed the connection without an answer");
  return line;
}

}  // namespace zel
