// The helper's command table: every protocol command this build answers.
#pragma once

#include <span>

#include "protocol/dispatch.h"

namespace zel {

std::span<const Command> helper_commands();

}  // namespace zel
