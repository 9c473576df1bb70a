#include "control/client_identity_win.h"

#include <sddl.h>

#include <cstdlib>
#include <string>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"

namespace zel {

namespace {

// The user SID of `token`, empty when it cannot be read.
std::vector<unsigned char> user_sid(HANDLE token) {
  DWORD size = 0;
  // Asks for the size first: ERROR_INSUFFICIENT_BUFFER is the expected answer.
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return {};
  }
  // TOKEN_USER holds pointers: the buffer is aligned for them.
  std::vector<ULONG_PTR> buffer((size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR));
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

// The client's token, borrowed through the pipe: null when the client did
// not lend one (a client may open the pipe with anonymous impersonation).
win::UniqueHandle client_token(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return {};
  HANDLE raw = nullptr;
  // Opened as the service: an identification-level token cannot open
  // anything as the client, itself included.
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  // A thread left running as the client would serve everyone after it
  // with the client's rights: better no helper than that.
  if (!RevertToSelf()) std::abort();
  return win::UniqueHandle(opened ? raw : nullptr);
}

}  // namespace

Result<std::uint32_t> pipe_client_session(HANDLE pipe) {
  ULONG session = 0;
  if (!GetNamedPipeClientSessionId(pipe, &session)) return win::last_error().prefixed("GetNamedPipeClientSessionId: ");
  return static_cast<std::uint32_t>(session);
}

Result<std::string> pipe_client_account(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return win::last_error().prefixed("GetNamedPipeClientProcessId: ");
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return win::last_error().prefixed("OpenProcess: ");
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return win::last_error().prefixed("OpenProcessToken: ");
  const win::UniqueHandle token(raw);
  std::string sid = sid_string(user_sid(token.get()));
  if (sid.empty()) return Error("the client's token names no account");
  return sid;
}

PipeClient read_pipe_client(HANDLE pipe) {
  PipeClient client;
  ULONG pid = 0;
  if (GetNamedPipeClientProcessId(pipe, &pid)) client.pid = pid;
  if (const win::UniqueHandle token = client_token(pipe)) client.sid = user_sid(token.get());
  return client;
}

std::string sid_string(const std::vector<unsigned char>& sid_bytes) {
  if (sid_bytes.empty()) return {};
  std::vector<unsigned char> copy = sid_bytes;  // the call takes a non-const SID
  LPWSTR text = nullptr;
  if (!IsValidSid(copy.data()) || !ConvertSidToStringSidW(copy.data(), &text)) return {};
  win::UniqueLocal<LPWSTR> owned(text);
  return win::to_utf8(text);
}

std::string account_name(const std::vector<unsigned char>& sid_bytes) {
  if (sid_bytes.empty()) return "?";
  std::vector<unsigned char> copy = sid_bytes;  // the calls take a non-const SID
  const PSID sid = copy.data();
  DWORD name_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use{};
  // Asks for the sizes first: ERROR_INSUFFICIENT_BUFFER is the expected answer.
  if (!LookupAccountSidW(nullptr, sid, nullptr, &name_size, nullptr, &domain_size, &use) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER && name_size > 0) {
    std::wstring name(name_size, L'\0');
    std::wstring domain(domain_size, L'\0');
    if (LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) {
      name.resize(name_size);
      domain.resize(domain_size);
      return win::to_utf8(domain.empty() ? name : domain + L"\\" + name);
    }
  }
  const std::string text = sid_string(sid_bytes);
  return text.empty() ? "?" : text;
}

}  // namespace zel
