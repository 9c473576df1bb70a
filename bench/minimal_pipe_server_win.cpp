// The floor for the helper's idle footprint and start-up: a minimal Win32
// program serving a pipe of the same options with blocking I/O, answering
// every line with the same fixed pong.
//
//   minimal_pipe_server.exe NAME
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring path = std::wstring(L"\\\\.\\pipe\\") + argv[1];
  const char pong[] = "{\"ok\":true,\"version\":\"0.1.0\",\"capabilities\":[\"tun-ipv6-guard-v1\"]}\n";
  for (;;) {
    HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      char buffer[8192];
      DWORD n = 0;
      std::string line;
      while (line.find('\n') == std::string::npos && ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        line.append(buffer, n);
      }
      WriteFile(pipe, pong, sizeof pong - 1, &n, nullptr);
    }
    CloseHandle(pipe);
  }
}
