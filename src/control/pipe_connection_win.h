// One connection of the control pipe: read one request line, answer it,
// close. Each phase that waits for the client (its request line, its taking
// the answer) has a deadline; the connection's server sweeps the deadlines
// of its connections (ConnectionDeadlines) and cancels the I/O of those past
// theirs.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/win/handle_win.h"
#include "control/client_error_log.h"
#include "protocol/dispatch.h"

namespace zel {

// Requests longer than this are refused unanswered: an unprivileged client
// must not make the service allocate without bound.
inline constexpr std::size_t MAX_REQUEST_LINE = 1024 * 1024;
// Threads for commands that block, apart from the runtime's workers.
inline constexpr std::size_t MAX_COMMAND_THREADS = 64;

struct ConnectionOptions {
  // From connecting to the end of the request line.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // For the client to take the whole answer.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(10)};
  // Try the first read and a short answer straight on the pipe, without the
  // completion port (see pipe_connection_win.cpp).
  bool direct_transfer = true;
};

// The deadlines of one server's connections, in the phases that wait for the
// client. sweep() cancels the I/O of those past theirs: one sweep a second
// for all, not a timer per connection, which would cost each connection
// more system calls than its request.
class ConnectionDeadlines {
 public:
  struct Entry {
    HANDLE pipe;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> expired{false};
  };

  // One phase of a connection under a deadline; the entry goes when the
  // phase ends, however it ends.
  class Phase {
   public:
    Phase(ConnectionDeadlines& deadlines, HANDLE pipe, std::chrono::milliseconds timeout);
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;
    ~Phase();
    bool expired() const { return entry_->expired; }

   private:
    ConnectionDeadlines& deadlines_;
    std::shared_ptr<Entry> entry_;
  };

  // Cancels the pending I/O of every expired connection. A read issued
  // after the cancel is caught by the next sweep: an entry stays until its
  // connection forgets it.
  void sweep(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex lock_;
  std::set<std::shared_ptr<Entry>> entries_;
};

// Manual-reset events for the direct transfers, each lent to one transfer
// at a time and kept for the next: a transfer waits on an event of its own
// without creating one. (Not thread_local: under mingw-w64 a thread_local
// with a destructor corrupts the heap as its thread ends.)
class TransferEvents {
 public:
  class Lease {
   public:
    Lease(TransferEvents& owner, win::UniqueHandle event) : owner_(owner), event_(std::move(event)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    HANDLE get() const { return event_.get(); }  // null when none could be created

   private:
    TransferEvents& owner_;
    win::UniqueHandle event_;
  };

  Lease take();

 private:
  std::mutex lock_;
  std::vector<win::UniqueHandle> free_;
};

// What a server shares with its connections; it lives as long as the last
// of them.
struct ConnectionContext {
  ConnectionContext(std::span<const Command> table, ConnectionOptions limits);

  std::span<const Command> commands;
  ConnectionOptions options;
  ConnectionDeadlines deadlines;
  ClientErrorLog client_errors;
  TransferEvents transfer_events;
};

// Serves one connected instance: reads the request line, answers, closes.
// Every failure is written to the context's client error log. `hand_off`
// first posts the work to the executor's queue (any idle worker takes it);
// otherwise it runs on the caller's thread until it first waits.
asio::awaitable<void> serve_connection(asio::windows::stream_handle connection, std::uint32_t session,
                                       std::shared_ptr<ConnectionContext> context, bool hand_off);

}  // namespace zel
