// The gate between an unprivileged client's argument list and a core run as
// SYSTEM: only whitelisted options, each value checked, TUN mode required.
#pragma once

#include <span>
#include <string>

#include "common/error.h"

namespace zel {

// Succeeds when `args` may be handed to the core unchanged; otherwise the
// error's message is the reason ("disallowed argument: --bogus", ...), which
// the caller wraps as "arg validation: {reason}". Pure: no state, no I/O.
Status validate_launch_args(std::span<const std::string> args);

}  // namespace zel
