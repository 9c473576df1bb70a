// A duration as a wait's timeout in milliseconds.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>

namespace zel::win {

// `time` clamped to 0 .. INFINITE - 1: a long or negative duration never
// becomes INFINITE (a wait without end) or wraps.
inline DWORD wait_ms(std::chrono::milliseconds time) {
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(time.count(), 0, INFINITE - 1));
}

}  // namespace zel::win
