// The development switch as this process's environment sets it.
#pragma once

#include "trust/development_switch.h"

namespace zel {

// development_switch_opens over this process's ZEL_HELPER_DEV.
bool helper_development_mode();

}  // namespace zel
