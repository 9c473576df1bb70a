// The entry the helper writes before a change this process asked for:
// "{cmd}: requested by pid={pid} session={session} user={DOMAIN\name}".
#pragma once

#include <windows.h>

#include <sddl.h>

#include <string>

#include "common/win/handle_win.h"
#include "common/win/text_win.h"

namespace zel::testing {

// This process's account as Windows names a local one: the computer's name
// as the domain (Wine's too).
inline std::string this_account() {
  wchar_t user[256];
  DWORD user_size = 256;
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computer_size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetUserNameW(user, &user_size) || !GetComputerNameW(computer, &computer_size)) return "?";
  return win::to_utf8(computer) + "\\" + win::to_utf8(user);
}

// This process's account as a SID string, empty when it cannot be read.
inline std::string this_account_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const win::UniqueHandle token(raw);
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
  const win::UniqueLocal<LPWSTR> owned(text);
  return win::to_utf8(text);
}

inline std::string requested_by_this_process(const std::string& cmd) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return cmd + ": requested by pid=" + std::to_string(GetCurrentProcessId()) + " session=" + std::to_string(session) +
         " user=" + this_account();
}

}  // namespace zel::testing
