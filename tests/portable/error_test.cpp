// The long form of errors, as written after "Error: ".
#include <gtest/gtest.h>

#include "common/error.h"

namespace zel {
namespace {

TEST(ErrorTest, LongFormListsCauses) {
  EXPECT_EQ(Error("plain").long_form(), "plain");
  EXPECT_EQ(Error::os("Access is denied.", 5).message(), "Access is denied. (os error 5)");
  EXPECT_EQ(Error::os("Access is denied.", 5).os_code(), 5u);

  Error one = Error::os("The service process could not connect to the service controller.", 1063)
                  .context("IO error in winapi call");
  EXPECT_EQ(one.long_form(),
            "IO error in winapi call\n\nCaused by:\n"
            "    The service process could not connect to the service controller. (os error 1063)");
  EXPECT_EQ(one.os_code(), 1063u);

  Error two = Error("inner").context("middle").context("outer");
  EXPECT_EQ(two.long_form(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
  Error multiline = Error("a\nb").context("top");
  EXPECT_EQ(multiline.long_form(), "top\n\nCaused by:\n    a\n    b");
}

}  // namespace
}  // namespace zel
