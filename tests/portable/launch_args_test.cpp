// The launch-argument gate: every rule and message, one table.
#include <gtest/gtest.h>

#include "core/launch_args.h"

namespace zel {
namespace {

// One argument list and its verdict. The reason is compared whole, so a row also fixes which rule
// speaks first when a list breaks several.
struct ArgsCase {
  std::vector<std::string> args;
  const char* reason;  // nullptr: accepted
};

// Best-fit characters as code page 1252 has them, a few of each kind.
const BestFitTable kCodePage1252{
    {U'\uFF02', "\""}, {U'\uFF3C', "\\"}, {U'\u2215', "/"}, {U'\uFF0E', "."}, {U'\u3000', " "},
    {U'\uFF1A', ":"},  {U'\u02BA', "\""}, {U'\u0141', "L"}, {U'\uFF11', "1"},
};

// An empty fixture: it only carries the parameter type, so that the suites below share one test
// body.
class LaunchArgsTest : public ::testing::TestWithParam<ArgsCase> {};

// Runs once for each row of every suite instantiated on this fixture, so a new rule needs only new
// rows.
TEST_P(LaunchArgsTest, ValidatesList) {
  const ArgsCase& c = GetParam();
  // The fixed table stands in for the machine's own code page, which keeps the results the same on
  // any system, including one without Windows.
  const Status status = validate_launch_args(c.args, kCodePage1252);
  if (c.reason == nullptr) {
    EXPECT_TRUE(status.ok()) << status.error().message();
  } else {
    // ASSERT, not EXPECT: the next line asks for an error, which an accepted list does not have.
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.reason);
  }
}

using V = std::vector<std::string>;

// Options take their values by position, whatever the value looks like. In "--control_port
// --tun_mode" the second word is the port's value and fails as a number; after --res_path it is
// swallowed as a path, so the required --tun_mode is then missing. The list is read from the left
// and the first fault wins: "--bogus" is reported before the port 0 behind it. Names match
// exactly, with no "=" form, and repeats are allowed. Emptiness and control characters are judged
// before the number, hence the message for "\x01". DEL and U+0085 count as control characters;
// U+2028 and U+00A0 do not.
INSTANTIATE_TEST_SUITE_P(
    Structure, LaunchArgsTest,
    ::testing::Values(ArgsCase{V{}, "tarn-start requires --tun_mode"},
                      ArgsCase{V{"--auto_routes"}, "tarn-start requires --tun_mode"},
                      ArgsCase{V{"--tun_mode"}, nullptr}, ArgsCase{V{"--auto_routes", "--tun_mode"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--control_port"}, "missing value for --control_port"},
                      ArgsCase{V{"--control_port", "--tun_mode"}, "--control_port not a number: --tun_mode"},
                      ArgsCase{V{"--res_path", "--tun_mode"}, "tarn-start requires --tun_mode"},
                      ArgsCase{V{"--tun_mode", "--tun_mode", "--smart_port", "1", "--smart_port", "2"}, nullptr},
                      ArgsCase{V{"--bogus", "--control_port", "0"}, "disallowed argument: --bogus"},
                      ArgsCase{V{"--tun_mode", "--Tun_Mode"}, "disallowed argument: --Tun_Mode"},
                      ArgsCase{V{"-tun_mode"}, "disallowed argument: -tun_mode"},
                      ArgsCase{V{"--tun_mode", "--control_port=80"}, "disallowed argument: --control_port=80"},
                      ArgsCase{V{"--tun_mode", "8080"}, "disallowed argument: 8080"},
                      ArgsCase{V{"--tun_mode", "--res_path", ""}, "empty argument value"},
                      ArgsCase{V{"--tun_mode", "--control_port", ""}, "empty argument value"},
                      ArgsCase{V{"--tun_mode", "--res_path", "a\tb"}, "argument contains control characters"},
                      ArgsCase{V{"--tun_mode", "--tun_interface", "a\nb"}, "argument contains control characters"},
                      ArgsCase{V{"--tun_mode", "--tun_adapter", "a\x7f"}, "argument contains control characters"},
                      ArgsCase{V{"--tun_mode", "--res_path", "a\xC2\x85"}, "argument contains control characters"},
                      ArgsCase{V{"--tun_mode", "--control_port", "\x01"}, "argument contains control characters"},
                      ArgsCase{V{"--tun_mode", "--res_path", "a\xE2\x80\xA8 b \xC2\xA0"}, nullptr}));

// A number is decimal digits with at most one leading plus; leading zeros are fine, while spaces,
// a minus and hex are not. Parsing comes before the range check, which gives two messages: 65536
// fits 32 bits and is out of range for a port, but 4294967296 does not fit and is "not a number".
// Ports run from 1 to 65535, whereas --tun_mtu takes the whole 32-bit range, 0 included. The value
// is echoed untouched, so " 80" shows as two spaces after the colon.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LaunchArgsTest,
    ::testing::Values(ArgsCase{V{"--tun_mode", "--control_port", "+443"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--control_port", "1"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--smart_port", "65535"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--smart_port", "00080"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--control_port", "0"}, "--control_port out of range: 0"},
                      ArgsCase{V{"--tun_mode", "--smart_port", "65536"}, "--smart_port out of range: 65536"},
                      ArgsCase{V{"--tun_mode", "--control_port", "4294967296"},
                               "--control_port not a number: 4294967296"},
                      ArgsCase{V{"--tun_mode", "--control_port", "-1"}, "--control_port not a number: -1"},
                      ArgsCase{V{"--tun_mode", "--control_port", " 80"}, "--control_port not a number:  80"},
                      ArgsCase{V{"--tun_mode", "--control_port", "80 "}, "--control_port not a number: 80 "},
                      ArgsCase{V{"--tun_mode", "--control_port", "0x50"}, "--control_port not a number: 0x50"},
                      ArgsCase{V{"--tun_mode", "--control_port", "+"}, "--control_port not a number: +"},
                      ArgsCase{V{"--tun_mode", "--control_port", "++1"}, "--control_port not a number: ++1"},
                      ArgsCase{V{"--tun_mode", "--tun_mtu", "0"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--tun_mtu", "4294967295"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--tun_mtu", "4294967296"}, "--tun_mtu not a number: 4294967296"}));

INSTANTIATE_TEST_SUITE_P(
    DataPaths, LaunchArgsTest,
    ::testing::Values(ArgsCase{V{"--tun_mode", "--data_path", "C:\\USERS\\alice\\data"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--data_path", "c:\\users\\"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--data_path", "C:\\Users\\a..b\\..c"}, nullptr},
                      ArgsCase{V{"--tun_mode", "--data_path", "c:\\users"},
                               "--data_path must be under C:\\Users\\: c:\\users"},
                      ArgsCase{V{"--tun_mode", "--data_path", "D:\\Users\\alice"},
                               "--data_path must be under C:\\Users\\: D:\\Users\\alice"},
                      ArgsCase{V{"--tun_mode", "--data_path", "C:/Users/alice"},
                               "--data_path must be under C:\\Users\\: C:/Users/alice"},
                      ArgsCase{V{"--tun_mode", "--data_path", "\\\\?\\C:\\Users\\alice"},
                               "--data_path must be under C:\\Users\\: \\\\?\\C:\\Users\\alice"},
                      ArgsCase{V{"--tun_mode", "--data_path", "C:\\Users\\alice\\..\\..\\Windows"},
                               "--data_path must be under C:\\Users\\: C:\\Users\\alice\\..\\..\\Windows"},
                      ArgsCase{V{"--tun_mode", "--data_path", "C:\\Users\\alice/../x"},
                               "--data_path must be under C:\\Users\\: C:\\Users\\alice/../x"},
                      ArgsCase{V{"--tun_mode", "--data_path", "C:\\Users\\alice\\.."},
                               "--data_path must be under C:\\Users\\: C:\\Users\\alice\\.."}));

// Expected where the table maps a character of the value to a quote, slash, dot, colon or space.
// The first row shows why: with U+FF02 turned into a real quote, the value would close its own
// quoting and "--control_port 1 --evil" would become separate arguments. In the second, the
// full-width dots would turn into ".." only after the path rule had seen none. U+0141 is in the
// table too, but becomes the letter L and passes; U+4E2D has no entry at all.
constexpr const char* kBestFit = "argument contains characters that the ANSI code page turns into punctuation";

// Look-alikes that a core reading its ANSI command line would see as quotes,
// separators or dots; letters, digits, exact and unmappable characters pass.
INSTANTIATE_TEST_SUITE_P(
    AnsiCodePage, LaunchArgsTest,
    ::testing::Values(
        ArgsCase{V{"--tun_mode", "--res_path", "x\uFF02 --control_port 1 --evil \uFF02y"}, kBestFit},
        ArgsCase{V{"--tun_mode", "--data_path", "C:\\Users\\a\\\uFF0E\uFF0E\\\uFF0E\uFF0E\\Windows"}, kBestFit},
        ArgsCase{V{"--tun_mode", "--data_path", "C:\\Users\\a\uFF3C..\uFF3C..\uFF3CWindows"}, kBestFit},
        ArgsCase{V{"--tun_mode", "--tun_interface", "a\u2215b"}, kBestFit},
        ArgsCase{V{"--tun_mode", "--tun_adapter", "a\u3000b"}, kBestFit},
        ArgsCase{V{"--tun_mode", "--res_path", "C\uFF1A\\x"}, kBestFit},
        ArgsCase{V{"--tun_mode", "--res_path", "\u02BA"}, kBestFit},
        // A list the value rules refuse keeps their reason; a look-alike is judged only in
        // a list they accept.
        ArgsCase{V{"--tun_mode", "--control_port", "\uFF02"}, "--control_port not a number: \uFF02"},
        ArgsCase{V{"--tun_mode", "--control_port", "1\uFF0E"}, "--control_port not a number: 1\uFF0E"},
        ArgsCase{V{"--tun_mode", "--res_path", "\uFF02\t"}, "argument contains control characters"},
        ArgsCase{V{"--tun_mode", "--data_path", "D:\\\uFF02"}, "--data_path must be under C:\\Users\\: D:\\\uFF02"},
        ArgsCase{V{"--res_path", "\uFF02"}, "tarn-start requires --tun_mode"},
        ArgsCase{V{"--tun_mode", "--res_path", "\uFF02", "--bogus"}, "disallowed argument: --bogus"},
        ArgsCase{V{"--tun_mode", "--res_path", "\\\\host", "--smart_port", "0"}, "--smart_port out of range: 0"},
        // In the second pass the values are judged in order, each look-alikes first.
        ArgsCase{V{"--tun_mode", "--res_path", "\\\\host\uFF02", "--tun_adapter", "\uFF02"}, kBestFit},
        ArgsCase{V{"--tun_mode", "--res_path", "\\\\host", "--tun_adapter", "\uFF02"},
                 "--res_path must be a local path: \\\\host"},
        // Every value, not only the first: a sound first value does not pass the rest.
        ArgsCase{V{"--tun_mode", "--res_path", "C:\\res", "--tun_adapter", "\uFF02"}, kBestFit},
        ArgsCase{V{"--tun_mode", "--tun_adapter", "a", "--res_path", "\\\\host\\share"},
                 "--res_path must be a local path: \\\\host\\share"},
        ArgsCase{V{"--tun_mode", "--data_path", "C:\\Users\\\u0141ukasz\\caf\u00E9\\\u4E2D"}, nullptr},
        ArgsCase{V{"--tun_mode", "--tun_mtu", "\uFF11"}, "--tun_mtu not a number: \uFF11"}));

// The refusal depends on the table and not on the character: U+FF02, refused under code page 1252
// above, is an ordinary character where nothing is converted to a near match.
TEST(LaunchArgsCodePageTest, UnicodeCodePageHasNoBestFit) {
  // The other rules still apply here, so the list needs its --tun_mode to be accepted.
  EXPECT_TRUE(validate_launch_args(V{"--tun_mode", "--res_path", "x\uFF02y"}, no_best_fit).ok());
}

// Only a drive path or a plain relative one: a network or device path, in any
// of its spellings, would have the SYSTEM core reach where the client points.
INSTANTIATE_TEST_SUITE_P(
    ResPaths, LaunchArgsTest,
    ::testing::Values(
        ArgsCase{V{"--tun_mode", "--res_path", "C:\\res"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "c:/res/x"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "res\\x"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", ".\\res"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "..\\res"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "res x"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "CONSOLE\\x"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "con1"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "COM0"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "LPT10"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "x.con"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "\\x"}, "--res_path must be a local path: \\x"},
        ArgsCase{V{"--tun_mode", "--res_path", "/x"}, "--res_path must be a local path: /x"},
        ArgsCase{V{"--tun_mode", "--res_path", "C:res"}, "--res_path must be a local path: C:res"},
        ArgsCase{V{"--tun_mode", "--res_path", "C:"}, "--res_path must be a local path: C:"},
        ArgsCase{V{"--tun_mode", "--res_path", "1:\\x"}, "--res_path must be a local path: 1:\\x"},
        ArgsCase{V{"--tun_mode", "--res_path", "res\\a:b"}, "--res_path must be a local path: res\\a:b"},
        ArgsCase{V{"--tun_mode", "--res_path", "C:\\x:stream"}, "--res_path must be a local path: C:\\x:stream"},
        ArgsCase{V{"--tun_mode", "--res_path", " \\\\host\\share"},
                 "--res_path must be a local path:  \\\\host\\share"},
        ArgsCase{V{"--tun_mode", "--res_path", " C:\\res"}, "--res_path must be a local path:  C:\\res"},
        ArgsCase{V{"--tun_mode", "--res_path", "\u2003res"}, "--res_path must be a local path: \u2003res"},
        ArgsCase{V{"--tun_mode", "--res_path", "\u00A0\\\\host"}, "--res_path must be a local path: \u00A0\\\\host"},
        ArgsCase{V{"--tun_mode", "--res_path", "\\\\host\\share\\x"},
                 "--res_path must be a local path: \\\\host\\share\\x"},
        ArgsCase{V{"--tun_mode", "--res_path", "//host/share"}, "--res_path must be a local path: //host/share"},
        ArgsCase{V{"--tun_mode", "--res_path", "\\/host"}, "--res_path must be a local path: \\/host"},
        ArgsCase{V{"--tun_mode", "--res_path", "/\\host"}, "--res_path must be a local path: /\\host"},
        ArgsCase{V{"--tun_mode", "--res_path", "\\\\?\\C:\\res"}, "--res_path must be a local path: \\\\?\\C:\\res"},
        ArgsCase{V{"--tun_mode", "--res_path", "\\\\.\\PhysicalDrive0"},
                 "--res_path must be a local path: \\\\.\\PhysicalDrive0"},
        ArgsCase{V{"--tun_mode", "--res_path", "\\??\\UNC\\host\\share\\x"},
                 "--res_path must be a local path: \\??\\UNC\\host\\share\\x"},
        ArgsCase{V{"--tun_mode", "--res_path", "\\??\\GLOBALROOT\\Device\\x"},
                 "--res_path must be a local path: \\??\\GLOBALROOT\\Device\\x"},
        ArgsCase{V{"--tun_mode", "--res_path", "\\??\\PhysicalDrive0"},
                 "--res_path must be a local path: \\??\\PhysicalDrive0"},
        ArgsCase{V{"--tun_mode", "--res_path", "CON"}, "--res_path must be a local path: CON"},
        ArgsCase{V{"--tun_mode", "--res_path", "nul.txt"}, "--res_path must be a local path: nul.txt"},
        ArgsCase{V{"--tun_mode", "--res_path", "C:\\res\\aux"}, "--res_path must be a local path: C:\\res\\aux"},
        ArgsCase{V{"--tun_mode", "--res_path", "res/Com1.log/x"}, "--res_path must be a local path: res/Com1.log/x"},
        ArgsCase{V{"--tun_mode", "--res_path", "lpt9"}, "--res_path must be a local path: lpt9"},
        ArgsCase{V{"--tun_mode", "--res_path", "res\\PRN"}, "--res_path must be a local path: res\\PRN"},
        ArgsCase{V{"--tun_mode", "--res_path", "con .txt"}, "--res_path must be a local path: con .txt"},
        ArgsCase{V{"--tun_mode", "--res_path", "COM\u00B9"}, "--res_path must be a local path: COM\u00B9"},
        ArgsCase{V{"--tun_mode", "--res_path", "COM\u00B9x"}, nullptr},
        ArgsCase{V{"--tun_mode", "--tun_interface", "\\\\host\\x"}, nullptr},
        ArgsCase{V{"--tun_mode", "--res_path", "\\\\host\t"}, "argument contains control characters"}));

// The values taken by position, as validation takes them: a data path that
// looks like an option is still a data path, and an option's value that
// reads "--data_path" is no option.
TEST(LaunchArgsDataPathsTest, AreTheValuesOfEveryDataPathOption) {
  // Read in pairs, the list is --data_path with C:\Users\a, --res_path with "--data_path", then
  // --data_path with "--tun_mode". A plain search for the option's name would also match the value
  // of --res_path and return a third, false entry.
  const std::vector<std::string> args = {"--tun_mode",  "--data_path", "C:\\Users\\a", "--res_path",
                                         "--data_path", "--data_path", "--tun_mode"};
  // The values come back in the order of the list and unjudged: "--tun_mode" is returned although
  // validation would refuse it as a data path. A caller that needs valid paths has to run
  // validate_launch_args as well.
  EXPECT_EQ(data_paths(args), (std::vector<std::string>{"C:\\Users\\a", "--tun_mode"}));
  // With no such option the result is an empty list, not an error.
  EXPECT_TRUE(data_paths(std::vector<std::string>{"--tun_mode"}).empty());
}

}  // namespace
}  // namespace zel
