// A scriptable stand-in for the TUN core. Each step is one of:
//   out:TEXT   write TEXT to standard output ("\n" and "\t" escapes)
//   err:TEXT   the same on standard error
//   line:N     one line of N letters and its line feed on standard output
//   burst:N    N bytes of 100-byte lines on standard output, as fast as it can
//   sleep:MS   wait
//   child:MS   start a copy of itself that holds the same output for MS
//   handle:N   record which file the handle value N refers to, if any
//              ("handle=PATH" or "handle=none"): a handle it was not given
//   pipe:NAME  create \\.\pipe\NAME as a squatter would, one instance only (under
//              Wine the first-instance flag is not enforced; a limit of one
//              instance is), and hold it until the end
//   ask:NAME=LINE  connect to \\.\pipe\NAME as a client, write LINE and a line
//              feed, and go on without waiting for the answer
//   connect:[ADDR]:PORT  a non-blocking TCP connect over IPv6, given 2 s; writes
//              "connect=[ADDR]:PORT result=R" on standard output and into the
//              record, R the Winsock error, 0 when connected or "timeout"
//   run        wait until killed
//   exit:N     end with exit code N (default 0), 0x... for exception codes
//
// Launched by the tests' own code, the steps are its arguments. Launched by
// the helper, which passes only whitelisted options, it takes them from
// {ZEL_FAKE_CORE_DIR}\script.txt (one step per line) and first writes
// {ZEL_FAKE_CORE_DIR}\record-{pid}.txt: each argument as its own command-line
// parser splits it ("arg=..."), its working folder ("cwd=..."), its program
// file as the loader names it ("exe=..."), the type of
// its standard handles ("stdin=", "stdout=": disk, char, pipe), and later
// "child=PID" for every copy it starts. Without ZEL_FAKE_CORE_DIR, a
// script.txt beside the program stands for it (the acceptance run installs
// the stand-in that way, with no variable to give the service).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "spawn_self_win.h"

namespace {

void write_all(DWORD which, const std::string& bytes) {
  HANDLE stream = GetStdHandle(which);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(stream, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &n, nullptr)) return;
    sent += n;
  }
}

std::string unescape(const std::wstring& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\\' && i + 1 < text.size() && (text[i + 1] == L'n' || text[i + 1] == L't')) {
      out += text[++i] == L'n' ? '\n' : '\t';
    } else {
      out += static_cast<char>(text[i] < 0x80 ? text[i] : '?');
    }
  }
  return out;
}

std::wstring g_record;  // the record file, when launched by the helper

std::string narrow(const std::wstring& text) {
  std::string out;
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void record(const std::string& line) {
  if (g_record.empty()) return;
  std::ofstream out(g_record.c_str(), std::ios::app | std::ios::binary);
  out << line << "\n";
}

const char* handle_type(DWORD which) {
  switch (GetFileType(GetStdHandle(which))) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

void start_child(DWORD hold_ms) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const DWORD child = zel::testing::spawn_self(L"\"" + std::wstring(self) + L"\" sleep:" + std::to_wstring(hold_ms));
  if (child != 0) record("child=" + std::to_string(child));
}

// The connect's outcome: a refusal by a filter is an error at once, a
// packet let through to the documentation address gets no answer.
std::string connect_result(const std::wstring& target) {
  const std::size_t close = target.find(L"]:");
  if (target.empty() || target[0] != L'[' || close == std::wstring::npos) return "bad-target";
  WSADATA data;
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) return std::to_string(rc);
  sockaddr_in6 address{};
  INT size = sizeof address;
  std::wstring host = target.substr(1, close - 1);
  if (WSAStringToAddressW(host.data(), AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::to_string(WSAGetLastError());
  }
  address.sin6_port = htons(static_cast<u_short>(std::stoul(target.substr(close + 2))));
  const SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::to_string(WSAGetLastError());
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  std::string result = "0";
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      result = std::to_string(WSAGetLastError());
    } else {
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval wait{2, 0};
      const int n = select(0, nullptr, &writable, &failed, &wait);
      if (n == 0) {
        result = "timeout";
      } else if (n < 0) {
        result = std::to_string(WSAGetLastError());
      } else if (FD_ISSET(s, &failed)) {
        int error = 0;
        int length = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        result = std::to_string(error);
      }
    }
  }
  closesocket(s);
  return result;
}

// Whether the arguments are steps rather than the helper's options.
bool has_steps(const std::vector<std::wstring>& args) {
  static const std::wstring verbs[] = {L"out",    L"err",  L"line", L"burst",   L"sleep", L"child",
                                       L"handle", L"pipe", L"ask",  L"connect", L"run",   L"exit"};
  for (const std::wstring& arg : args) {
    const std::wstring verb = arg.substr(0, arg.find(L':'));
    for (const std::wstring& known : verbs) {
      if (verb == known) return true;
    }
  }
  return false;
}

std::vector<std::wstring> script_steps(const std::wstring& dir, const std::vector<std::wstring>& args) {
  g_record = dir + L"\\record-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  for (const std::wstring& arg : args) record("arg=" + narrow(arg));
  wchar_t cwd[MAX_PATH * 2];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, cwd);
  record("cwd=" + narrow(std::wstring(cwd, n)));
  wchar_t self[MAX_PATH * 2];
  const DWORD self_length = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  record("exe=" + narrow(std::wstring(self, self_length)));
  record(std::string("stdin=") + handle_type(STD_INPUT_HANDLE));
  record(std::string("stdout=") + handle_type(STD_OUTPUT_HANDLE));
  std::vector<std::wstring> steps;
  std::wifstream in((dir + L"\\script.txt").c_str());
  for (std::wstring line; std::getline(in, line);) {
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (!line.empty()) steps.push_back(line);
  }
  return steps;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> steps(argv + 1, argv + argc);
  LocalFree(argv);
  wchar_t dir[MAX_PATH * 2];
  const DWORD dir_length = GetEnvironmentVariableW(L"ZEL_FAKE_CORE_DIR", dir, MAX_PATH * 2);
  if (!has_steps(steps) && dir_length > 0 && dir_length < MAX_PATH * 2) {
    steps = script_steps(std::wstring(dir, dir_length), steps);
  } else if (!has_steps(steps) && dir_length == 0) {
    wchar_t self[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring folder(self, n < MAX_PATH * 2 ? n : 0);
    folder.resize(folder.find_last_of(L'\\') == std::wstring::npos ? 0 : folder.find_last_of(L'\\'));
    if (!folder.empty() && GetFileAttributesW((folder + L"\\script.txt").c_str()) != INVALID_FILE_ATTRIBUTES) {
      steps = script_steps(folder, steps);
    }
  }
  DWORD code = 0;
  for (const std::wstring& step : steps) {
    const std::size_t colon = step.find(L':');
    const std::wstring verb = step.substr(0, colon);
    const std::wstring value = colon == std::wstring::npos ? L"" : step.substr(colon + 1);
    if (verb == L"out") {
      write_all(STD_OUTPUT_HANDLE, unescape(value));
    } else if (verb == L"err") {
      write_all(STD_ERROR_HANDLE, unescape(value));
    } else if (verb == L"line") {
      write_all(STD_OUTPUT_HANDLE, std::string(std::stoul(value), 'x') + "\n");
    } else if (verb == L"burst") {
      std::string block;
      while (block.size() < 65'000) block += std::string(99, 'b') + "\n";
      unsigned long long left = std::stoull(value);
      while (left > 0) {
        const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        write_all(STD_OUTPUT_HANDLE, block.substr(0, n));
        left -= n;
      }
    } else if (verb == L"sleep") {
      Sleep(std::stoul(value));
    } else if (verb == L"child") {
      start_child(std::stoul(value));
    } else if (verb == L"handle") {
      const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value)));
      wchar_t path[MAX_PATH * 2];
      const DWORD n = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
      record("handle=" + (n > 0 && n < MAX_PATH * 2 ? narrow(std::wstring(path, n)) : std::string("none")));
    } else if (verb == L"pipe") {
      // Never closed: the name is held until the process ends.
      CreateNamedPipeW((L"\\\\.\\pipe\\" + value).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                       4096, 0, nullptr);
    } else if (verb == L"ask") {
      const std::size_t equals = value.find(L'=');
      const std::wstring pipe = L"\\\\.\\pipe\\" + value.substr(0, equals);
      HANDLE client = INVALID_HANDLE_VALUE;
      for (int attempt = 0; client == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        WaitNamedPipeW(pipe.c_str(), 100);
        client = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      }
      if (client != INVALID_HANDLE_VALUE) {
        const std::string line = narrow(value.substr(equals + 1)) + "\n";
        DWORD written = 0;
        WriteFile(client, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(client);
      }
    } else if (verb == L"connect") {
      const std::string line = "connect=" + narrow(value) + " result=" + connect_result(value);
      write_all(STD_OUTPUT_HANDLE, line + "\n");
      record(line);
    } else if (verb == L"run") {
      Sleep(INFINITE);
    } else if (verb == L"exit") {
      code = static_cast<DWORD>(std::stoul(value, nullptr, 0));
    }
  }
  // ExitProcess keeps all 32 bits, exception codes included.
  ExitProcess(code);
}
