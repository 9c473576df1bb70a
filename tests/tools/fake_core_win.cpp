// A scriptable stand-in for the TUN core. Each argument is one step:
//   out:TEXT   write TEXT to standard output ("\n" and "\t" escapes)
//   err:TEXT   the same on standard error
//   line:N     one line of N letters and its line feed on standard output
//   burst:N    N bytes of 100-byte lines on standard output, as fast as it can
//   sleep:MS   wait
//   child:MS   start a copy of itself that holds the same output for MS
//   exit:N     end with exit code N (default 0)
#include <windows.h>

#include <shellapi.h>

#include <string>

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

void start_child(DWORD hold_ms) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" sleep:" + std::to_wstring(hold_ms);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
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
    } else if (verb == L"exit") {
      code = std::stoi(value);
    }
  }
  LocalFree(argv);
  return code;
}
