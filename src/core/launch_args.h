// The gate between an unprivileged client's argument list and a core run as
// SYSTEM: only whitelisted options, each value checked, TUN mode required.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/ansi_best_fit.h"

namespace zel {

// Succeeds when `args` may be handed to the core unchanged; otherwise the
// error's message is the reason ("disallowed argument: --bogus", ...), which
// the caller wraps as "arg validation: {reason}". Every value is judged as a
// core reading its ANSI command line sees it, through `best_fit` (the
// system's code page in the helper, a table in tests). Pure otherwise: no
// state, no I/O.
Status validate_launch_args(std::span<const std::string> args, const BestFit& best_fit);

// The values of "--data_path" in a list validate_launch_args accepted, in
// order (repeats included): the paths the core will write to.
std::vector<std::string> data_paths(std::span<const std::string> args);

}  // namespace zel
