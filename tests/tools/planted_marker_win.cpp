// The planted copy of the stand-in engine (fake_fwpuclnt_win.cpp): it
// leaves "loaded-{pid}.txt" beside itself when a process loads it, so that
// a test can tell whether a program ever loaded a library planted beside it.
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring marker(path, length);
  marker.resize(marker.rfind(L'\\') + 1);
  marker += L"loaded-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
