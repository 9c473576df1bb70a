/*
 * Runs programs for the tests and talks to them over named pipes. A ChildProcess sends its output
 * to files instead of pipes, so the child can't block on a full pipe and the test can read the
 * text at any time; run_program wraps one in a temporary folder and returns its exit code and
 * output. The remaining helpers poll with a deadline, open, write and read pipes with blocking
 * calls, and list the names of this process's threads.
 */
#include "process_util_win.h"

#include <tlhelp32.h>

#include "common/win/child_process_win.h"
#include "common/win/job_win.h"
#include "temp_dir_win.h"

namespace zel::testing {

std::filesystem::path bin_folder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return std::filesystem::path(std::wstring(path, length)).parent_path();
}

namespace {

// Builds the child's environment from this process's own, with the overrides applied. An override
// with an empty value removes the variable. The result is a run of "name=value" strings, each
// ending in NUL, with one more NUL to close the block.
std::wstring environment_block(const std::map<std::wstring, std::wstring>& overrides) {
  std::map<std::wstring, std::wstring> variables;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* p = strings; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose names
      // begin with an equals sign.
      const std::size_t equals = entry.find(L'=', 1);
      if (equals != std::wstring::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : overrides) {
    // Variable names are case-insensitive: drop any spelling of the name.
    for (auto it = variables.begin(); it != variables.end();) {
      it = _wcsicmp(it->first.c_str(), name.c_str()) == 0 ? variables.erase(it) : std::next(it);
    }
    if (!value.empty()) variables[name] = value;
  }
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  return block + L'\0';
}

// The handle must be inheritable for the child to write through it. Read sharing is needed for
// out() and err() to open the file while the child still has it open.
win::UniqueFile inheritable_file(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return win::UniqueFile(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
                           const std::filesystem::path& output_dir,
                           const std::map<std::wstring, std::wstring>& environment) {
  // Shared by all instances, so children with the same output folder write to different files.
  static int counter = 0;
  const std::wstring tag = std::to_wstring(++counter);
  out_path_ = output_dir / (L"stdout-" + tag + L".txt");
  err_path_ = output_dir / (L"stderr-" + tag + L".txt");
  win::UniqueFile out = inheritable_file(out_path_);
  win::UniqueFile err = inheritable_file(err_path_);

  win::SpawnOptions options;
  options.output = out.get();
  options.error = err.get();
  options.environment = environment_block(environment);
  // Suspended until it has been put in the job, so that processes it starts later belong to the
  // job as well.
  options.creation_flags = CREATE_SUSPENDED;
  auto child = win::spawn_process(exe, args, options);
  // process_ stays empty here, so wait() returns nullopt and the destructor does nothing.
  if (!child) return;
  // Whatever happens to the test, the child goes with the job.
  if (auto job = win::create_job(); job && win::set_kill_on_close(job->get())) job_ = std::move(job).value();
  AssignProcessToJobObject(job_.get(), child->process.get());
  ResumeThread(child->thread.get());
  process_ = std::move(child->process);
}

// Kills a child that is still running, then gives it up to 5 s to end, since termination is
// asynchronous and its files stay open until then.
ChildProcess::~ChildProcess() {
  if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), 5000);
  }
}

// nullopt means either that the child never started or that the time ran out; in the latter case
// it keeps running and wait() may be called again.
std::optional<DWORD> ChildProcess::wait(DWORD timeout_ms) {
  if (!process_ || WaitForSingleObject(process_.get(), timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

ProcessResult run_program(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
                          const std::map<std::wstring, std::wstring>& environment, DWORD timeout_ms) {
  // Declared before the child so that it is destroyed after it: the child is ended before the
  // folder holding its output goes.
  TempDir output;
  ChildProcess child(exe, args, output.path(), environment);
  ProcessResult result;
  // 0xFFFFFFFF stands for a timeout or a failed start, and can't be told from a child that exits
  // with -1.
  result.exit_code = child.wait(timeout_ms).value_or(0xFFFFFFFF);
  result.out = child.out();
  result.err = child.err();
  return result;
}

bool wait_for_pipe(const std::wstring& pipe, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (GetTickCount64() < end) {
    // This call returns at once when no such pipe exists, so the sleep below keeps the loop from
    // spinning. Success doesn't reserve the instance; another client may still take it first.
    if (WaitNamedPipeW(pipe.c_str(), 100)) return true;
    Sleep(20);
  }
  return false;
}

win::UniqueFile open_pipe(const std::wstring& pipe, DWORD extra_access) {
  return win::UniqueFile(
      CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE | extra_access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

bool write_all(HANDLE pipe, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(pipe, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &n, nullptr)) return false;
    sent += n;
  }
  return true;
}

// Returns what arrived before the other end closed; a read error ends the loop in the same way and
// isn't reported.
std::string read_to_end(HANDLE pipe) {
  std::string data;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  return data;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
bool eventually(const std::function<bool()>& condition, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (!condition()) {
    if (GetTickCount64() > end) return false;
    Sleep(20);
  }
  return true;
}

bool file_eventually_contains(const std::filesystem::path& path, const std::string& needle, DWORD timeout_ms) {
  return eventually([&] { return read_file(path).find(needle) != std::string::npos; }, timeout_ms);
}

std::vector<std::wstring> thread_names() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time; where the function is absent, the list comes back empty.
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  std::vector<std::wstring> names;
  if (get_description == nullptr) return names;
  win::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    // A thread snapshot covers the whole system, whatever process id is passed, so other
    // processes' threads are skipped here.
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    win::UniqueHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    PWSTR name = nullptr;
    // A thread may have ended since the snapshot, in which case the open fails and it is passed
    // over. The name is allocated by the system and must be released with LocalFree.
    if (thread && SUCCEEDED(get_description(thread.get(), &name)) && name != nullptr) {
      names.emplace_back(name);
      LocalFree(name);
    }
  }
  return names;
}

}  // namespace zel::testing
