// The report's name, its sections and what redaction hides.
#include <gtest/gtest.h>

#include "client/report_text.h"

namespace zel {
namespace {

// Fields are padded with zeros to a fixed width, so names sort by time.
TEST(ReportTextTest, NamesTheFileByTheLocalTime) {
  EXPECT_EQ(report_file_name({2026, 1, 2, 3, 4, 5}), "zel-tun-report-20260102-030405.txt");
  EXPECT_EQ(report_file_name({2026, 12, 16, 23, 59, 58}), "zel-tun-report-20261216-235958.txt");
}

// A line break is added only where the body lacks one, and an empty body gets no line of its own;
// a blank line closes the section in each case.
TEST(ReportTextTest, SectionsEndTheirLastLine) {
  EXPECT_EQ(report_section("service", "state: running"), "== service ==\nstate: running\n\n");
  EXPECT_EQ(report_section("routes", "none\n"), "== routes ==\nnone\n\n");
  EXPECT_EQ(report_section("log", ""), "== log ==\n\n");
}

// In paths, the name is everything between Users and the next separator, spaces included, in
// either slash style and any case; shared folders such as Public stay. Elsewhere the given name is
// hidden only as a whole word, in any case. A hyphen or underscore belongs to the word, so "ana-x"
// stays, but the full stop in "ana." ends it.
TEST(ReportTextTest, HidesUserNamesInPathsAndTheCurrentUsersName) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {R"(binary path: "C:\Users\Ana Lima\apps\zel-tun-helper.exe")",
       R"(binary path: "C:\Users\<user>\apps\zel-tun-helper.exe")"},
      {"Z:/home/x C:/users/ana/file and C:\\USERS\\bob", "Z:/home/x C:/users/<user>/file and C:\\USERS\\<user>"},
      {R"(C:\users\Public\tag C:\Users\Default\x C:\Users\All Users\y)",
       R"(C:\users\Public\tag C:\Users\Default\x C:\Users\All Users\y)"},
      {"tarn-start by ana: pid=1 (ANA) anatomy banana ana.",
       "tarn-start by <user>: pid=1 (<user>) anatomy banana <user>."},
      {"user-ana ana_2 ana-x", "user-ana ana_2 ana-x"},
      // Inside JSON each backslash is doubled.
      {R"({"detail":"C:\\Users\\bo\\h.exe is here"} C:\\Users\\Public\\x)",
       R"({"detail":"C:\\Users\\<user>\\h.exe is here"} C:\\Users\\Public\\x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_user_names(c.text, {"ana"}), c.redacted) << c.text;
  // A one-letter name would hide every such letter: only paths are hidden.
  EXPECT_EQ(redact_user_names("a b C:\\Users\\a\\x", {"a"}), "a b C:\\Users\\<user>\\x");
}

}  // namespace
}  // namespace zel
