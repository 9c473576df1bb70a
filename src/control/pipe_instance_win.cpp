/*
 * Creates named pipe instances and makes the wait for a client something a coroutine can await.
 * The attributes built by PipeSecurity go into each instance that create_instance() makes, and its
 * stream handle is then passed to wait_for_client(), which returns failures as codes that
 * error_from() and is_os_error() read.
 */
#include "control/pipe_instance_win.h"

#include <sddl.h>

#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"

namespace zel {

using asio::windows::stream_handle;

Status PipeSecurity::build(std::wstring_view sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr) ||
      descriptor == nullptr) {
    return win::last_error().prefixed("ConvertStringSecurityDescriptorToSecurityDescriptorW: ");
  }
  descriptor_.reset(descriptor);
  // Points into descriptor_, which must stay alive as long as the attributes are used. FALSE keeps
  // child processes from inheriting the pipe handle.
  attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_.get(), FALSE};
  return {};
}

Error error_from(const std::error_code& ec) {
  // Only values of the system category are Windows codes; others keep just their message.
  if (ec.category() == asio::system_category()) return win::os_error(static_cast<DWORD>(ec.value()));
  return Error(ec.message());
}

bool is_os_error(const std::error_code& ec, DWORD code) {
  return ec.category() == asio::system_category() && ec.value() == static_cast<int>(code);
}

Result<stream_handle> create_instance(const asio::any_io_executor& executor, const std::wstring& path,
                                      PipeSecurity& security, bool first) {
  win::UniqueFile pipe(CreateNamedPipeW(path.c_str(), PIPE_OPEN_MODE | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                        PIPE_MODE, PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0,
                                        security.attributes()));
  if (!pipe) return win::last_error("CreateNamedPipeW");
  stream_handle handle(executor);
  std::error_code ec;
  // On failure `pipe` still owns the handle and closes it on return.
  handle.assign(pipe.get(), ec);
  if (ec) return error_from(ec);
  (void)pipe.take();  // now owned by `handle`
  return handle;
}

asio::awaitable<std::error_code> wait_for_client(stream_handle& pipe) {
  auto initiate = [&pipe](auto handler) {
    // Read before the handler is moved into the lambda below.
    auto executor = asio::get_associated_executor(handler, pipe.get_executor());
    // The operation belongs to the pipe's completion port, but its handler is bound to the
    // caller's executor, so a loop on a strand resumes on that strand.
    asio::windows::overlapped_ptr operation(
        pipe.get_executor(),
        asio::bind_executor(executor, [handler = std::move(handler)](std::error_code ec, std::size_t) mutable {
          std::move(handler)(ec);
        }));
    const HANDLE instance = pipe.native_handle();
    if (ConnectNamedPipe(instance, operation.get())) {
      operation.release();  // the completion is queued all the same
    } else if (const DWORD code = GetLastError(); code == ERROR_IO_PENDING) {
      // The system holds the OVERLAPPED until the wait completes; without release() the destructor
      // would free it while in use.
      operation.release();
    } else if (code == ERROR_PIPE_CONNECTED || code == ERROR_NO_DATA) {
      // The client came between the creation of the instance and this call;
      // with ERROR_NO_DATA it has also gone again. Either way it counts as
      // connected: its connection finds what it sent, or nothing.
      operation.complete(std::error_code(), 0);
      return;
    } else {
      // A call that failed outright queues no completion, so this one is posted by hand.
      operation.complete(std::error_code(static_cast<int>(code), asio::system_category()), 0);
    }
  };
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiate, token);
  co_return ec;
}

}  // namespace zel
