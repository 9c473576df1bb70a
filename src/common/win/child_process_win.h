// Running a child program to completion with its output captured.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/win/handle_win.h"

namespace zel::win {

// Quotes one argument so that the platform's standard splitting gives it back.
std::wstring quote_argument(const std::wstring& argument);

// A started child: its process and primary-thread handles.
struct ChildProcess {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD pid = 0;
};

struct SpawnOptions {
  static SpawnOptions streams(HANDLE input, HANDLE output, HANDLE error) {
    SpawnOptions options;
    options.input = input;
    options.output = output;
    options.error = error;
    return options;
  }

  // The child's standard handles: inheritable, and the only handles it
  // inherits. Null leaves that stream without a handle.
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  // Empty: the helper's own current folder.
  std::filesystem::path working_folder;
  // A UTF-16 environment block ("NAME=value\0...\0\0"); empty: the
  // helper's own environment.
  std::wstring environment;
  // Added to what the call itself needs (e.g. CREATE_SUSPENDED).
  DWORD creation_flags = 0;
};

// Starts `program` with `args` joined by quote_argument(), so that the
// child's standard splitting gives back exactly these strings. Fails with the
// error of the failing call.
Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                                   const SpawnOptions& options);

// An anonymous pipe whose write end is inheritable (for a child) and whose
// read end stays with us. `buffer_size` 0 is the system's default.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;
};
Result<OutputPipe> make_output_pipe(DWORD buffer_size = 0);

// The null device, opened inheritable for a child's standard handles.
Result<UniqueFile> open_null_device(DWORD access);

struct CapturedRun {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Why a captured run failed. `started` false: the child never ran (it could
// not be created, or was killed before its first instruction). `started`
// true: it ran but did not end within the bound, or waiting for it, reading
// its output or querying its exit code failed; it and everything it started
// have been killed.
struct RunFailure {
  bool started = false;
  Error error;
};

// Runs `program` with `args`: standard input from the null device, standard
// output and error captured completely (read concurrently, so a chatty child
// never blocks), the helper's environment and folder, and only those three
// handles inherited. The child runs in a kill-on-close job, so whatever it
// starts goes with it. Blocks until the child has exited and both streams
// have ended, or `bound` has passed: then the job is killed and the run fails
// with "{program file name} did not exit within {bound}" ("30 s", or "{n} ms"
// for a bound of no whole seconds).
Result<CapturedRun, RunFailure> run_captured(const std::filesystem::path& program,
                                             const std::vector<std::wstring>& args, std::chrono::milliseconds bound);

// The system folder's copy of `name` (GetSystemDirectoryW), never a PATH search.
Result<std::filesystem::path> system_program(const wchar_t* name);

}  // namespace zel::win
