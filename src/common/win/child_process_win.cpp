#include "common/win/child_process_win.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"

namespace zel::win {

std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quotation mark are doubled, and the mark escaped.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

Result<std::filesystem::path> system_program(const wchar_t* name) {
  wchar_t folder[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return last_error();
  return std::filesystem::path(std::wstring(folder, length)) / name;
}

Result<OutputPipe> make_output_pipe(DWORD buffer_size) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, buffer_size)) return last_error();
  OutputPipe pipe{UniqueHandle(read), UniqueHandle(write)};
  // Only the child's end may be inherited; ours never is, not even briefly.
  if (!SetHandleInformation(pipe.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
  return pipe;
}

Result<UniqueFile> open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueFile device(
      CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!device) return last_error();
  return device;
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                                   const SpawnOptions& options) {
  // Only these handles reach the child, so that no child ever holds another's
  // pipe (which would keep that pipe's end of stream from arriving).
  HANDLE inherited[3] = {};
  DWORD count = 0;
  for (HANDLE handle : {options.input, options.output, options.error}) {
    if (handle != nullptr && std::find(inherited, inherited + count, handle) == inherited + count) {
      inherited[count++] = handle;
    }
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } list_guard{attributes};
  if (count > 0 && !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                              count * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error();
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = options.input;
  startup.StartupInfo.hStdOutput = options.output;
  startup.StartupInfo.hStdError = options.error;
  startup.lpAttributeList = attributes;

  std::wstring command_line = quote_argument(program.native());
  for (const std::wstring& arg : args) command_line += L" " + quote_argument(arg);
  std::wstring environment = options.environment;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | options.creation_flags;
  if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, count > 0, flags,
                      environment.empty() ? nullptr : environment.data(),
                      options.working_folder.empty() ? nullptr : options.working_folder.c_str(), &startup.StartupInfo,
                      &info)) {
    return last_error();
  }
  return ChildProcess{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), info.dwProcessId};
}

namespace {

void read_to_end(HANDLE pipe, std::string& into) {
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    // ERROR_BROKEN_PIPE: every writer is gone, the normal end of output.
    if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
    into.append(buffer, n);
  }
}

}  // namespace

Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::wstring>& args) {
  auto null_input = open_null_device(GENERIC_READ);
  if (!null_input) return std::move(null_input).error();
  auto out = make_output_pipe();
  if (!out) return std::move(out).error();
  auto err = make_output_pipe();
  if (!err) return std::move(err).error();

  // Standard error is read on a thread of its own while this one reads
  // standard output. It starts first, so that a failure to start it leaves no
  // child behind; it ends once every copy of the pipe's write end is closed.
  CapturedRun run;
  std::thread err_reader;
  try {
    err_reader = std::thread([&run, read = err->read.get()] { read_to_end(read, run.err); });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start a reader thread: ") + e.what());
  }
  auto child =
      spawn_process(program, args, SpawnOptions::streams(null_input->get(), out->write.get(), err->write.get()));
  // The child holds its own copies now; ours would keep the pipes open.
  out->write.reset();
  err->write.reset();
  null_input->reset();
  if (!child) {
    err_reader.join();
    return std::move(child).error();
  }
  read_to_end(out->read.get(), run.out);
  err_reader.join();
  WaitForSingleObject(child->process.get(), INFINITE);
  GetExitCodeProcess(child->process.get(), &run.exit_code);
  return run;
}

}  // namespace zel::win
