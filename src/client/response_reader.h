// Reads a response line back into a `Response` (for clients and tests).
#pragma once

#include <string_view>

#include "common/error.h"
#include "protocol/response.h"

namespace zel {

// Accepts the object form the helper writes; unknown keys are skipped.
Result<Response> parse_response(std::string_view line);

}  // namespace zel
