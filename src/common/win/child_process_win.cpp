#include "common/win/child_process_win.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "common/win/handle_win.h"
#include "common/win/job_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "common/win/thread_win.h"
#include "common/win/wait_ms_win.h"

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
  if (length == 0 || length > MAX_PATH) return last_error("GetSystemDirectoryW");
  return std::filesystem::path(std::wstring(folder, length)) / name;
}

Result<OutputPipe> make_output_pipe(DWORD buffer_size) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, buffer_size)) return last_error("CreatePipe");
  OutputPipe pipe{UniqueHandle(read), UniqueHandle(write)};
  // Only the child's end may be inherited; ours never is, not even briefly.
  if (!SetHandleInformation(pipe.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return last_error("SetHandleInformation");
  return pipe;
}

Result<UniqueFile> open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueFile device(
      CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!device) return last_error("CreateFileW");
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
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return last_error("InitializeProcThreadAttributeList");
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } list_guard{attributes};
  if (count > 0 && !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                              count * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error("UpdateProcThreadAttribute");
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
    return last_error("CreateProcessW");
  }
  return ChildProcess{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), info.dwProcessId};
}

namespace {

// One output stream, read to its end on a thread of its own. Shared with that
// thread, so a run that stops waiting for it leaves it nothing dangling.
struct StreamReader {
  explicit StreamReader(UniqueHandle read_end) : pipe(std::move(read_end)) {}
  void run() {
    char buffer[8192];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr)) {
        const DWORD code = GetLastError();
        // ERROR_BROKEN_PIPE: every writer is gone, the normal end of output.
        if (code != ERROR_BROKEN_PIPE) failure = os_error(code, "ReadFile");
        return;
      }
      // Zero bytes with success is a writer's empty write, not the end.
      bytes.append(buffer, n);
    }
  }
  UniqueHandle pipe;
  std::string bytes;
  std::optional<Error> failure;
};

std::string bound_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Result<CapturedRun, RunFailure> run_captured(const std::filesystem::path& program,
                                             const std::vector<std::wstring>& args, std::chrono::milliseconds bound) {
  const auto not_started = [](Error error) { return RunFailure{false, std::move(error)}; };
  const std::string name = to_utf8(program.filename().native());

  auto null_input = open_null_device(GENERIC_READ);
  if (!null_input) return not_started(std::move(null_input).error());
  auto out = make_output_pipe();
  if (!out) return not_started(std::move(out).error());
  auto err = make_output_pipe();
  if (!err) return not_started(std::move(err).error());
  auto job = create_job();
  if (!job) return not_started(std::move(job).error());
  if (auto limited = set_kill_on_close(job->get()); !limited) return not_started(std::move(limited).error());

  // Suspended until it is in the job, so that everything it starts is too.
  SpawnOptions options = SpawnOptions::streams(null_input->get(), out->write.get(), err->write.get());
  options.creation_flags = CREATE_SUSPENDED;
  auto child = spawn_process(program, args, options);
  // The child holds its own copies now; ours would keep the pipes open.
  out->write.reset();
  err->write.reset();
  null_input->reset();
  if (!child) return not_started(std::move(child).error());
  if (!AssignProcessToJobObject(job->get(), child->process.get())) {
    Error error = last_error("AssignProcessToJobObject");
    TerminateProcess(child->process.get(), 1);
    return not_started(std::move(error));
  }

  // From here on killing the job ends the child and closes every write end,
  // which ends the readers.
  const auto kill = [&job] { TerminateJobObject(job->get(), 1); };
  auto out_reader = std::make_shared<StreamReader>(std::move(out->read));
  auto err_reader = std::make_shared<StreamReader>(std::move(err->read));
  std::vector<UniqueHandle> readers;
  for (const auto& reader : {out_reader, err_reader}) {
    auto thread = start_thread([reader] { reader->run(); });
    if (!thread) {
      kill();
      for (const UniqueHandle& started : readers) WaitForSingleObject(started.get(), INFINITE);
      return not_started(std::move(thread).error().prefixed("cannot start a reader thread: "));
    }
    readers.push_back(std::move(thread).value());
  }
  if (ResumeThread(child->thread.get()) == static_cast<DWORD>(-1)) {
    Error error = last_error("ResumeThread");
    kill();
    for (const UniqueHandle& reader : readers) WaitForSingleObject(reader.get(), INFINITE);
    return not_started(std::move(error));
  }

  const HANDLE awaited[] = {child->process.get(), readers[0].get(), readers[1].get()};
  const DWORD waited = WaitForMultipleObjects(3, awaited, TRUE, wait_ms(bound));
  if (waited != WAIT_OBJECT_0) {
    Error error = waited == WAIT_TIMEOUT ? Error(name + " did not exit within " + bound_text(bound))
                                         : last_error("WaitForMultipleObjects").prefixed("waiting for " + name + ": ");
    kill();
    // The readers end once the job's processes are gone; they own their state
    // should that take longer than this.
    WaitForMultipleObjects(2, awaited + 1, TRUE, 5000);
    return RunFailure{true, std::move(error)};
  }
  CapturedRun run;
  if (!GetExitCodeProcess(child->process.get(), &run.exit_code)) {
    return RunFailure{true, last_error("GetExitCodeProcess").prefixed("exit code of " + name + ": ")};
  }
  for (const auto& reader : {out_reader, err_reader}) {
    if (reader->failure) return RunFailure{true, std::move(*reader->failure).prefixed("reading from " + name + ": ")};
  }
  run.out = std::move(out_reader->bytes);
  run.err = std::move(err_reader->bytes);
  return run;
}

}  // namespace zel::win
