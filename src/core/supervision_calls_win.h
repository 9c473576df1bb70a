// The calls of core supervision whose failures Wine cannot produce on
// demand. Production uses the defaults; tests swap single entries to reach
// the failure paths (job set-up, job assignment, a core that cannot be
// resumed, an exit that cannot be queried, a termination that does not
// take, a core-log writer that is unavailable, a core swapped between its
// check and its launch, an open of the core's file that stalls).
#pragma once

#include <windows.h>

#include "common/error.h"
#include "common/win/file_id_win.h"
#include "common/win/handle_win.h"
#include "common/win/job_win.h"
#include "core/core_output_win.h"

namespace zel {

struct SupervisionCalls {
  Result<win::UniqueHandle> (*create_job)() = &win::create_job;
  Status (*configure_job)(HANDLE job) = &win::set_kill_on_close;
  BOOL(WINAPI* assign_to_job)(HANDLE job, HANDLE process) = &AssignProcessToJobObject;
  BOOL(WINAPI* terminate_process)(HANDLE process, UINT exit_code) = &TerminateProcess;
  DWORD(WINAPI* resume_thread)(HANDLE thread) = &ResumeThread;
  // The exit query's look at the process (query_exit).
  DWORD(WINAPI* wait_for_process)(HANDLE process, DWORD timeout_ms) = &WaitForSingleObject;
  std::optional<CoreLogCapture> (*prepare_capture)() = &prepare_core_capture;
  Result<win::FileId> (*image_id)(HANDLE process) = &win::process_image_id;
  // The opening of the core's program file (check_core_file), which a
  // user's exclusive oplock can stall.
  HANDLE(WINAPI* open_core_file)
  (LPCWSTR name, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
   HANDLE template_file) = &CreateFileW;
};

// The process's calls. Only tests change them, while no core runs.
SupervisionCalls& supervision_calls();

}  // namespace zel
