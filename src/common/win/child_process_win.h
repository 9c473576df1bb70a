// Running a child program to completion with its output captured.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace zel::win {

// Quotes one argument so that the platform's standard splitting gives it back.
std::wstring quote_argument(const std::wstring& argument);

struct CapturedRun {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args`: standard input from the null device, standard
// output and error captured completely (read concurrently, so a chatty child
// never blocks), the helper's environment and folder, and only those three
// handles inherited. Blocks until the child has exited and both streams have
// ended. Fails only when the child cannot be started.
Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::wstring>& args);

// The system folder's copy of `name` (GetSystemDirectoryW), never a PATH search.
Result<std::filesystem::path> system_program(const wchar_t* name);

}  // namespace zel::win
