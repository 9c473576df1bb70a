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
// "child=PID" for every copy it starts.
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

// Whether the arguments are steps rather than the helper's options.
bool has_steps(const std::vector<std::wstring>& args) {
  static const std::wstring verbs[] = {L"out",   L"err",    L"line", L"burst", L"sleep",
                                       L"child", L"handle", L"pipe", L"run",   L"exit"};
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
    } else if (verb == L"run") {
      Sleep(INFINITE);
    } else if (verb == L"exit") {
      code = static_cast<DWORD>(std::stoul(value, nullptr, 0));
    }
  }
  // ExitProcess keeps all 32 bits, exception codes included.
  ExitProcess(code);
}
