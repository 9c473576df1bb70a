// Kill-on-close job objects: closing the last handle ends every process in
// the job, so nothing started into one outlives its owner.
#pragma once

#include <windows.h>

#include "common/error.h"
#include "common/win/handle_win.h"

namespace zel::win {

// CreateJobObjectW with no security attributes and no name.
Result<UniqueHandle> create_job();

// Sets JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE and no other limit.
Status set_kill_on_close(HANDLE job);

}  // namespace zel::win
