// Where a launched core's output goes: the process's one core-log writer,
// appending to {ProgramData}\{logTag}\nb-core-service.log.
#pragma once

#include <optional>

#include "rolling_log/core_capture_win.h"

namespace zel {

// Started at the first call (concurrent callers wait), never retried and
// never destroyed: its thread outlives main(). Holds the setup error instead
// when the writer could not be started.
const Result<CoreLogWriter>& core_log_writer();

// The capture for one launch on the process's writer, or nothing (logged;
// the core then runs with null output).
std::optional<CoreLogCapture> prepare_core_capture();

}  // namespace zel
