// Detached threads with names, for work that lives until the process ends.
#pragma once

#include <functional>

#include "common/error.h"

namespace zel::win {

// Starts a thread running `body`, named `name` where the system keeps thread
// names. The thread is not joined and its handle is not kept. Fails with the
// CreateThread error.
Status start_named_thread(const wchar_t* name, std::function<void()> body);

}  // namespace zel::win
