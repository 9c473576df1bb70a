// A scripted stand-in for the system's route.exe, installed into the test
// Wine prefix (Wine has no route.exe). Its script is the folder named by
// ZEL_FAKE_ROUTE_DIR:
//   calls.txt              every invocation is appended: "start a|b|c", then "end a|b|c"
//   print.txt              bytes written to standard output for "print"
//   print-stderr.txt       bytes written to standard error for "print"
//   delay-ms.txt           milliseconds each "delete" takes
//   fail-{dest}-{gw}.code  exit code of "delete {dest} mask ... {gw}"
//   fail-{dest}-{gw}.err   its standard error bytes
//   hang-{verb}.txt        "{verb}" never exits
//   linger-{verb}.txt      "{verb}" leaves a process behind that holds its
//                          output open and never exits
//   pids.txt               the process id of every invocation and lingerer
#include <windows.h>

#include <shellapi.h>

#include <fstream>
#include <iterator>
#include <string>

#include "spawn_self_win.h"

namespace {

std::wstring script_dir() {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(L"ZEL_FAKE_ROUTE_DIR", buffer, 4096);
  return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

std::string read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string narrow(const std::wstring& wide) {
  std::string out;
  for (wchar_t c : wide) out += static_cast<char>(c < 0x80 ? c : '?');
  return out;
}

void append_call(const std::wstring& dir, const std::string& line, const wchar_t* name = L"calls.txt") {
  HANDLE file = CreateFileW((dir + L"\\" + name).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

void write_to(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// A copy of this program that inherits our standard handles and sleeps.
void leave_lingerer() { (void)zel::testing::spawn_self(L"route.exe --linger"); }

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring dir = script_dir();
  if (dir.empty()) {
    write_to(STD_ERROR_HANDLE, "ZEL_FAKE_ROUTE_DIR is not set\n");
    return 3;
  }
  append_call(dir, std::to_string(GetCurrentProcessId()) + "\n", L"pids.txt");
  const std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"--linger") Sleep(INFINITE);

  std::string call;
  for (int i = 1; i < argc; ++i) call += (i > 1 ? "|" : "") + narrow(argv[i]);
  append_call(dir, "start " + call + "\n");
  if (exists(dir + L"\\hang-" + verb + L".txt")) Sleep(INFINITE);
  if (exists(dir + L"\\linger-" + verb + L".txt")) leave_lingerer();

  int code = 0;
  if (verb == L"print") {
    write_to(STD_OUTPUT_HANDLE, read_file(dir + L"\\print.txt"));
    write_to(STD_ERROR_HANDLE, read_file(dir + L"\\print-stderr.txt"));
  } else if (verb == L"delete" && argc == 6) {
    const std::string delay = read_file(dir + L"\\delay-ms.txt");
    if (!delay.empty()) Sleep(static_cast<DWORD>(std::stoul(delay)));
    const std::wstring fail = dir + L"\\fail-" + argv[2] + L"-" + argv[5];
    if (exists(fail + L".code")) {
      code = std::stoi(read_file(fail + L".code"));
      write_to(STD_ERROR_HANDLE, read_file(fail + L".err"));
    }
  } else {
    write_to(STD_ERROR_HANDLE, "unexpected arguments\n");
    code = 2;
  }
  append_call(dir, "end " + call + "\n");
  LocalFree(argv);
  return code;
}
