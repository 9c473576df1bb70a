/*
 * Starts Windows threads that run a std::function. start_thread is the common base:
 * start_named_thread drops the handle it returns, which leaves the thread running, while
 * OwnedThread keeps it beside a stop event. Ending an owned thread sets the event, then waits
 * without limit, so a body that ignores the event blocks its owner.
 */
#include "common/win/thread_win.h"

#include <windows.h>

#include <memory>

#include "common/win/dll_search_win.h"
#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"

namespace zel::win {

namespace {

// SetThreadDescription exists from Windows 10 on; older systems keep no name.
void name_thread(HANDLE thread, const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up once, when the first named thread starts.
  static const auto set_description =
      find_function<SetDescription>(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  if (set_description != nullptr) set_description(thread, name);
}

DWORD WINAPI run_task(void* parameter) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(parameter));
  (*task)();
  return 0;
}

}  // namespace

Result<UniqueHandle> start_thread(std::function<void()> body, const wchar_t* name) {
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  UniqueHandle thread(CreateThread(nullptr, 0, &run_task, task.get(), 0, nullptr));
  // On failure task still owns the body and frees it; on success run_task does.
  if (!thread) return last_error("CreateThread");
  (void)task.release();  // the thread owns it now
  if (name != nullptr) name_thread(thread.get(), name);
  return thread;
}

Status start_named_thread(const wchar_t* name, std::function<void()> body) {
  auto thread = start_thread(std::move(body), name);
  if (!thread) return std::move(thread).error();
  return {};
}

Result<OwnedThread> OwnedThread::start(const wchar_t* name, std::function<void(HANDLE stop)> body) {
  OwnedThread owned;
  // Manual reset: once set it stays set, so a body that checks it late or repeatedly still sees
  // it.
  owned.stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!owned.stop_) return last_error("CreateEventW");
  auto thread = start_thread([stop = owned.stop_.get(), body = std::move(body)] { body(stop); }, name);
  if (!thread) return std::move(thread).error();
  owned.thread_ = std::move(thread).value();
  return owned;
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // The old body may still use the old event, so its thread must end before stop_ is replaced.
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void OwnedThread::stop() noexcept {
  if (!thread_) return;
  SetEvent(stop_.get());
  WaitForSingleObject(thread_.get(), INFINITE);
  thread_.reset();
}

}  // namespace zel::win
