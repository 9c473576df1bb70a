// Threads: detached ones with names, for work that lives until the process
// ends, and ones whose end a caller waits for.
#pragma once

#include <functional>

#include "common/error.h"
#include "common/win/handle_win.h"

namespace zel::win {

// Starts a thread running `body`, named `name` where the system keeps thread
// names. The thread is not joined and its handle is not kept. Fails with the
// CreateThread error.
Status start_named_thread(const wchar_t* name, std::function<void()> body);

// Starts a thread running `body` and returns its handle, which is signalled
// when `body` has returned. The caller must wait for it before anything
// `body` uses goes away. Fails with the CreateThread error.
Result<UniqueHandle> start_thread(std::function<void()> body, const wchar_t* name = nullptr);

// A named thread its owner ends: `body` is given a stop event and must
// return soon after it is set. Destroying the object (or stop()) sets the
// event and waits for the thread. Move-only; an empty one holds nothing.
class OwnedThread {
 public:
  OwnedThread() = default;
  static Result<OwnedThread> start(const wchar_t* name, std::function<void(HANDLE stop)> body);
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  ~OwnedThread() { stop(); }

  bool running() const { return thread_.valid(); }
  void stop() noexcept;

 private:
  UniqueHandle stop_;
  UniqueHandle thread_;
};

}  // namespace zel::win
