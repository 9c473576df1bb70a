/*
 * Creates an unnamed job object and, as a separate step, ties the life of its processes to its
 * handles.
 */
#include "common/win/job_win.h"

#include "common/win/os_error_win.h"

namespace zel::win {

Result<UniqueHandle> create_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_error("CreateJobObjectW");
  return job;
}

Status set_kill_on_close(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // This flag is accepted only through the extended structure, although it is stored in the basic
  // part.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return last_error("SetInformationJobObject");
  return {};
}

}  // namespace zel::win
