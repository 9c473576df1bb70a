// A time as the helper's messages name it.
#pragma once

#include <chrono>
#include <string>

namespace zel {

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds time);

}  // namespace zel
