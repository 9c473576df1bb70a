// The error of a failed Service Control Manager call, as install, uninstall
// and the service report it: "IO error in winapi call" with the system's
// "{text} (os error {code})" as its cause and the call recorded.
#pragma once

#include <windows.h>

#include <string_view>

#include "common/error.h"

namespace zel {

// Call first thing after the failure, before anything can change the code.
Error scm_error(std::string_view call);

// The same for a code already read.
Error scm_error(DWORD code, std::string_view call);

}  // namespace zel
