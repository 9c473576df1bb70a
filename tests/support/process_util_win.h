// Test helpers for running the real programs: child processes with their
// output captured in files, in a kill-on-close job, with an adjusted
// environment; and raw pipe clients.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/win/handle_win.h"

namespace zel::testing {

// Folder of the running test executable (where the programs are built).
std::filesystem::path bin_folder();

struct ProcessResult {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `exe` with `args`; stdout and stderr go to files under `output_dir`.
  // `environment` entries replace or add variables (an empty value removes one).
  ChildProcess(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
               const std::filesystem::path& output_dir, const std::map<std::wstring, std::wstring>& environment = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return process_.valid(); }
  // Waits for the exit; nullopt on timeout.
  std::optional<DWORD> wait(DWORD timeout_ms);
  std::string out() const;
  std::string err() const;
  HANDLE handle() const { return process_.get(); }

 private:
  win::UniqueHandle job_;
  win::UniqueHandle process_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// Runs to completion (at most `timeout_ms`).
ProcessResult run_program(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
                          const std::map<std::wstring, std::wstring>& environment = {}, DWORD timeout_ms = 20000);

// Waits until some instance of `pipe` accepts connections.
bool wait_for_pipe(const std::wstring& pipe, DWORD timeout_ms);

// A synchronous client handle on `pipe`, or an invalid handle.
win::UniqueFile open_pipe(const std::wstring& pipe, DWORD extra_access = 0);
bool write_all(HANDLE pipe, const std::string& bytes);
// Reads until the server closes the connection.
std::string read_to_end(HANDLE pipe);

// Polls `condition` every 20 ms until it holds or `timeout_ms` have passed.
bool eventually(const std::function<bool()>& condition, DWORD timeout_ms = 10000);

// Polls `path` until its content contains `needle`.
bool file_eventually_contains(const std::filesystem::path& path, const std::string& needle, DWORD timeout_ms = 5000);

// The names of this process's threads, where the system keeps them (empty
// where it keeps none).
std::vector<std::wstring> thread_names();

}  // namespace zel::testing
