// The calls of core supervision whose failures Wine cannot produce on
// demand. Production uses the defaults; tests give a supervisor others to reach
// the failure paths (job set-up, job assignment, a core that cannot be
// resumed, an exit that cannot be queried, a termination that does not
// take, a core-log writer that is unavailable, a core swapped between its
// check and its launch, an open of the core's file that stalls).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>

#include "common/error.h"
#include "common/win/file_id_win.h"
#include "common/win/handle_win.h"
#include "common/win/job_win.h"
#include "rolling_log/core_capture_win.h"
#include "trust/core_location_win.h"

namespace zel {

struct SupervisionCalls {
  Result<win::UniqueHandle> (*create_job)() = &win::create_job;
  Status (*configure_job)(HANDLE job) = &win::set_kill_on_close;
  BOOL(WINAPI* assign_to_job)(HANDLE job, HANDLE process) = &AssignProcessToJobObject;
  BOOL(WINAPI* terminate_process)(HANDLE process, UINT exit_code) = &TerminateProcess;
  DWORD(WINAPI* resume_thread)(HANDLE thread) = &ResumeThread;
  // The exit query's look at the process (query_exit).
  DWORD(WINAPI* wait_for_process)(HANDLE process, DWORD timeout_ms) = &WaitForSingleObject;
  // Empty: the capture on the supervisor's own core-log writer.
  std::function<std::optional<CoreLogCapture>()> prepare_capture;
  Result<win::FileId> (*image_id)(HANDLE process) = &win::process_image_id;
  // The opening of the core's program file (check_core_file), which a
  // user's exclusive oplock can stall.
  FileOpener open_core_file = &CreateFileW;
};

}  // namespace zel
