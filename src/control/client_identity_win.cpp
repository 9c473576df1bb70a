#include "control/client_identity_win.h"

#include <sddl.h>

#include <string>
#include <vector>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"

namespace zel {

namespace {

// "DOMAIN\name" of `sid`, else its SID string, else "?".
std::string account_of(PSID sid) {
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
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  win::UniqueLocal<LPWSTR> owned(text);
  return win::to_utf8(text);
}

std::string user_of(DWORD pid) {
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return "?";
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return "?";
  win::UniqueHandle token(raw);
  DWORD size = 0;
  // Asks for the size first: ERROR_INSUFFICIENT_BUFFER is the expected answer.
  if (GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return "?";
  }
  // TOKEN_USER holds pointers: the buffer is aligned for them.
  std::vector<ULONG_PTR> buffer((size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR));
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return "?";
  return account_of(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace

Result<std::uint32_t> pipe_client_session(HANDLE pipe) {
  ULONG session = 0;
  if (!GetNamedPipeClientSessionId(pipe, &session)) return win::last_error().prefixed("GetNamedPipeClientSessionId: ");
  return static_cast<std::uint32_t>(session);
}

void identify_client(HANDLE pipe, ClientIdentity& client) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) {
    client.user = "?";
    return;
  }
  client.pid = pid;
  client.user = user_of(pid);
}

}  // namespace zel
