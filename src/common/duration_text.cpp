/*
 * Formats a time as whole seconds where exact: 1500 gives "1500 ms", 0 gives "0 s".
 */
#include "common/duration_text.h"

namespace zel {

std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}

}  // namespace zel
