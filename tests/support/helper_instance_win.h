// A real zel-tun-helper.exe in console mode, on a pipe of the test's own:
// the program is copied into a fresh folder with a brand sidecar beside it,
// and its ProgramData points into that folder.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/win/text_win.h"
#include "process_util_win.h"
#include "temp_dir_win.h"

namespace zel::testing {

class HelperInstance {
 public:
  // `environment` adds to the helper's environment (ProgramData is set here).
  explicit HelperInstance(std::map<std::wstring, std::wstring> environment = {}) {
    pipe_name_ = L"zel-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    pipe_path_ = L"\\\\.\\pipe\\" + pipe_name_;
    std::filesystem::copy_file(bin_folder() / L"zel-tun-helper.exe", dir_ / L"zel-tun-helper.exe");
    write_file(dir_ / L"zel-tun-helper.brand.json", "{\"pipeName\":\"" + win::to_utf8(pipe_name_) + "\"}");
    std::filesystem::create_directories(dir_ / L"data");
    environment[L"ProgramData"] = data().native();
    process_ = std::make_unique<ChildProcess>(dir_ / L"zel-tun-helper.exe", std::vector<std::wstring>{L"--run-console"},
                                              dir_.path(), environment);
    ready_ = process_->started() && wait_for_pipe(pipe_path_, 15000);
  }

  bool ready() const { return ready_; }
  const std::wstring& pipe_path() const { return pipe_path_; }
  std::filesystem::path data() const { return dir_ / L"data"; }
  std::filesystem::path log_path() const { return data() / L"nimbrook" / L"tun-helper.log"; }
  ChildProcess& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::wstring pipe_name_;
  std::wstring pipe_path_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace zel::testing
