/*
 * Checks that an exit code prints in decimal up to 0x7FFFFFFF and in lowercase hex from 0x80000000
 * up, where Windows error statuses such as 0xC0000005 lie.
 */
#include "core/exit_status.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(ExitStatusTest, DecimalUnlessTheHighBitIsSet) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {0x7FFFFFFF, "exit code: 2147483647"},
      {0x80000000, "exit code: 0x80000000"},
      {0xC0000005, "exit code: 0xc0000005"},
      {0xFFFFFFFF, "exit code: 0xffffffff"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(exit_status_text(code), text);
}

}  // namespace
}  // namespace zel
