// One instance of the control pipe: its security, its creation, and the wait
// for a client to connect to it. The server keeps one instance listening at
// all times; an instance with a client becomes a connection.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "trust/pipe_owner_win.h"

namespace zel {

// Authenticated users may read and write, but not create further instances;
// SYSTEM and Administrators have full access.
inline constexpr std::wstring_view PIPE_SDDL = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;AU)";
// The service's pipe: the same DACL under the owner its clients accept
// (trust/pipe_owner_win.h).
inline const std::wstring SERVICE_PIPE_SDDL = std::wstring(trust::SERVICE_PIPE_OWNER_SDDL) + std::wstring(PIPE_SDDL);

// CreateNamedPipeW arguments shared by every instance.
inline constexpr DWORD PIPE_OPEN_MODE = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
inline constexpr DWORD PIPE_MODE = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
inline constexpr DWORD PIPE_BUFFER_SIZE = 65536;

// The descriptor from PIPE_SDDL and the attributes that point at it, shared
// by every instance of one server. Move-only.
class PipeSecurity {
 public:
  // Builds the descriptor from `sddl`; on failure attributes() is null (the
  // system's default descriptor) and the reason is returned.
  Status build(std::wstring_view sddl = PIPE_SDDL);
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// An operating-system error code from asio as an Error ("… (os error N)").
Error error_from(const std::error_code& ec);
// True when `ec` is the operating-system error `code`.
bool is_os_error(const std::error_code& ec, DWORD code);

// Creates an instance of `path` bound to `executor`'s completion port. The
// first instance of a server passes FILE_FLAG_FIRST_PIPE_INSTANCE: a name
// already served by someone else fails here.
Result<asio::windows::stream_handle> create_instance(const asio::any_io_executor& executor, const std::wstring& path,
                                                     PipeSecurity& security, bool first);

// Waits for a client on `pipe` with an overlapped ConnectNamedPipe and
// resumes the caller on its own executor. A client that came (and maybe
// went) before the call counts as connected. CancelIoEx on the instance
// aborts the wait (ERROR_OPERATION_ABORTED).
asio::awaitable<std::error_code> wait_for_client(asio::windows::stream_handle& pipe);

}  // namespace zel
