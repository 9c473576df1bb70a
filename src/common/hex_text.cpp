/*
 * Builds the digits from the lowest up, inserting each in front; zero still gets one digit.
 */
#include "common/hex_text.h"

namespace zel {

std::string hex_text(std::uint64_t value, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0 || static_cast<int>(out.size()) < width);
  return out;
}

}  // namespace zel
