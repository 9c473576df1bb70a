// A server of the test's own on a pipe name, as a user's program that took
// the helper's name would be: one instance at a time (which also keeps a
// second server off the name under Wine), each client sent `reply` at once,
// whatever it asks, then held until it hangs up.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/win/handle_win.h"

namespace zel::testing {

class PipeSquatter {
 public:
  PipeSquatter(const std::wstring& path, std::string reply)
      : reply_(std::move(reply)),
        pipe_(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                               4096, 4096, 0, nullptr)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        io_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (valid()) thread_ = std::thread([this] { serve(); });
  }
  PipeSquatter(const PipeSquatter&) = delete;
  PipeSquatter& operator=(const PipeSquatter&) = delete;
  ~PipeSquatter() {
    SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  bool valid() const { return pipe_.valid() && stop_.valid() && io_.valid(); }
  // Clients that connected so far.
  int clients() const { return clients_; }

 private:
  // Completes one overlapped call; false when it failed or the test ended.
  bool finish(BOOL started, OVERLAPPED& overlapped) {
    if (!started && GetLastError() != ERROR_IO_PENDING) return GetLastError() == ERROR_PIPE_CONNECTED;
    const HANDLE events[] = {io_.get(), stop_.get()};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.get(), &overlapped);
    }
    DWORD ignored = 0;
    return GetOverlappedResult(pipe_.get(), &overlapped, &ignored, TRUE) != FALSE;
  }

  void serve() {
    while (WaitForSingleObject(stop_.get(), 0) == WAIT_TIMEOUT) {
      OVERLAPPED connect{};
      connect.hEvent = io_.get();
      if (!finish(ConnectNamedPipe(pipe_.get(), &connect), connect)) continue;
      ++clients_;
      OVERLAPPED write{};
      write.hEvent = io_.get();
      if (finish(WriteFile(pipe_.get(), reply_.data(), static_cast<DWORD>(reply_.size()), nullptr, &write), write)) {
        char buffer[4096];
        for (;;) {  // until the client hangs up
          OVERLAPPED read{};
          read.hEvent = io_.get();
          if (!finish(ReadFile(pipe_.get(), buffer, sizeof buffer, nullptr, &read), read)) break;
        }
      }
      DisconnectNamedPipe(pipe_.get());
    }
  }

  std::string reply_;
  win::UniqueFile pipe_;
  win::UniqueHandle stop_;
  win::UniqueHandle io_;
  std::atomic<int> clients_{0};
  std::thread thread_;
};

}  // namespace zel::testing
