// The long form of errors, as written after "Error: ", and the failing call
// an operating-system error records beside its message.
#include <gtest/gtest.h>

#include "common/error.h"

namespace zel {
namespace {

// Layers print from the newest context down to the original error. A single cause is indented by
// four spaces and carries no number; two or more are numbered from 0.
TEST(ErrorTest, LongFormListsCauses) {
  EXPECT_EQ(Error("plain").long_form(), "plain");
  // The code is part of the message text itself, so message() gives more than the string passed
  // in.
  EXPECT_EQ(Error::os("Access is denied.", 5).message(), "Access is denied. (os error 5)");
  EXPECT_EQ(Error::os("Access is denied.", 5).os_code(), 5u);

  // context() makes its own text the message and moves the earlier one under "Caused by:";
  // os_code() still finds 1063 beneath it.
  Error one = Error::os("The service process could not connect to the service controller.", 1063)
                  .context("IO error in winapi call");
  EXPECT_EQ(one.long_form(),
            "IO error in winapi call\n\nCaused by:\n"
            "    The service process could not connect to the service controller. (os error 1063)");
  EXPECT_EQ(one.os_code(), 1063u);

  // Of the two causes, the one nearest the top is 0 and the original error is last.
  Error two = Error("inner").context("middle").context("outer");
  EXPECT_EQ(two.long_form(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
  // Each line of a cause gets the indent, not only its first.
  Error multiline = Error("a\nb").context("top");
  EXPECT_EQ(multiline.long_form(), "top\n\nCaused by:\n    a\n    b");
}

// The call travels with the error through context and prefixes, and shows
// only where asked for: the message and the long form stay the texts that
// answers and log lines carry.
TEST(ErrorTest, RecordsTheFailingCallOutsideTheMessage) {
  // with_call equals long_form in the rows where no call was recorded: no empty "failed call:"
  // line appears.
  struct Case {
    const char* name;
    Error error;
    const char* long_form;
    const char* with_call;
  };
  // prefixed() extends the message in place and adds no cause, while context() adds a layer; the
  // call line comes last in both.
  const Case cases[] = {
      {"bare", Error::os("Access is denied.", 5, "CreateFileW"), "Access is denied. (os error 5)",
       "Access is denied. (os error 5)\nfailed call: CreateFileW"},
      {"prefixed", Error::os("Access is denied.", 5, "CreateFileW").prefixed("open the process image: "),
       "open the process image: Access is denied. (os error 5)",
       "open the process image: Access is denied. (os error 5)\nfailed call: CreateFileW"},
      {"under context",
       Error::os("The service process could not connect to the service controller.", 1063,
                 "StartServiceCtrlDispatcherW")
           .context("IO error in winapi call"),
       "IO error in winapi call\n\nCaused by:\n"
       "    The service process could not connect to the service controller. (os error 1063)",
       "IO error in winapi call\n\nCaused by:\n"
       "    The service process could not connect to the service controller. (os error 1063)\n"
       "failed call: StartServiceCtrlDispatcherW"},
      {"no call recorded", Error::os("Access is denied.", 5).context("outer"),
       "outer\n\nCaused by:\n    Access is denied. (os error 5)",
       "outer\n\nCaused by:\n    Access is denied. (os error 5)"},
      {"not an os error", Error("plain"), "plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.long_form(), c.long_form);
    EXPECT_EQ(c.error.long_form_with_call(), c.with_call);
  }
  // Two layers deep, call and code still come from the innermost error, but message() is the
  // outermost text alone.
  const Error wrapped = Error::os("Access is denied.", 5, "CreateFileW").context("middle").context("outer");
  EXPECT_EQ(wrapped.call(), "CreateFileW");
  EXPECT_EQ(wrapped.os_code(), 5u);
  EXPECT_EQ(wrapped.message(), "outer");
  // A missing call reads as an empty string.
  EXPECT_EQ(Error("plain").call(), "");
}

}  // namespace
}  // namespace zel
