// Reading the brand sidecar's text.
#include <gtest/gtest.h>

#include "brand/brand_config.h"

namespace zel {
namespace {

TEST(BrandConfigTest, DefaultsAndDerivedNames) {
  const BrandConfig brand;
  EXPECT_EQ(brand.serviceName, "ZELTunHelper_nimbrook");
  EXPECT_EQ(pipe_path_of(brand), "\\\\.\\pipe\\com.nimbrook.tun-helper");
  EXPECT_EQ(pipe_path_of_name("zel-test"), "\\\\.\\pipe\\zel-test");
  EXPECT_EQ(brand.coreName, "nb-core.exe");
  EXPECT_EQ(brand.logTag, "nimbrook");
  EXPECT_EQ(service_display_name(brand), "ZEL TUN Helper [nimbrook]");
}

// The expected side relies on BrandConfig's own default values: a field left out of a designated
// initialiser keeps its default, so {} in the table means the unchanged default brand.
struct SidecarCase {
  const char* text;
  BrandConfig expected;
};

TEST(BrandConfigTest, TakesPresentKeysAndDefaultsTheRest) {
  // An object is read by key, and an unknown key such as "extra" is skipped along with its nested
  // value. An array is read by position in the order serviceName, pipeName, coreName, logTag, and
  // a short one leaves the tail at its defaults. An empty serviceName is kept as given, unlike an
  // empty logTag.
  const SidecarCase cases[] = {
      {R"({"pipeName":"x"})", {.pipeName = "x"}},
      {R"({"serviceName":"S","pipeName":"P","coreName":"C.exe","logTag":"T","extra":[1,2,3]})",
       {"S", "P", "C.exe", "T"}},
      {R"( {"serviceName":""} )", {.serviceName = ""}},
      {R"(["S","P"])", {.serviceName = "S", .pipeName = "P"}},
      {"[]", {}},
      {"{}", {}},
  };
  for (const SidecarCase& c : cases) {
    auto brand = parse_brand_sidecar(c.text);
    ASSERT_TRUE(brand.ok()) << c.text << ": " << brand.error().message();
    EXPECT_EQ(brand->serviceName, c.expected.serviceName) << c.text;
    EXPECT_EQ(brand->pipeName, c.expected.pipeName) << c.text;
    EXPECT_EQ(brand->coreName, c.expected.coreName) << c.text;
    EXPECT_EQ(brand->logTag, c.expected.logTag) << c.text;
  }
}

TEST(BrandConfigTest, RefusesMalformedSidecarsWithPosition) {
  // Columns count from 1 and point at the character where reading stopped. In {"serviceName":null}
  // the brace is column 1, the key takes 2 to 14, the colon 15 and null 16 to 19, hence column 19.
  // In the array of five, the fifth string opens at column 18, so that is where the surplus is
  // reported. A skipped byte order mark adds nothing to the count: alone it gives column 0, as
  // empty text does.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"serviceName":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"pipeName":"a","pipeName":"b"})", "duplicate field `pipeName` at line 1 column 26"},
      {"{\n  \"pipeName\": \"a\",\n}", "trailing comma at line 3 column 1"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // one mark is skipped, not two
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"(["a","b","c","d","e"])", "trailing characters at line 1 column 18"},
      {R"("name")", "invalid type: string \"name\", expected struct BrandConfig at line 1 column 6"},
      {R"({"logTag":"a"} {})", "trailing characters at line 1 column 16"},
  };
  for (const auto& [text, message] : cases) {
    auto brand = parse_brand_sidecar(text);
    ASSERT_FALSE(brand.ok()) << text;
    EXPECT_EQ(brand.error().message(), message);
  }
}

// Windows PowerShell 5.1's Out-File and Set-Content write UTF-8 behind a byte
// order mark, or UTF-16: the first is read as if it had none, the second is
// refused in words an operator can act on.
// The log folder goes under ProgramData and the core beside the helper:
// a name that would reach elsewhere refuses the sidecar.
TEST(BrandConfigTest, RefusesALogTagOrCoreNameThatIsAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"logTag":"..\\Windows"})",
       "logTag is not one plain name (no path, colon, wildcard or control character): ..\\Windows"},
      {R"({"logTag":"a/b"})", "logTag is not one plain name (no path, colon, wildcard or control character): a/b"},
      {R"({"logTag":"C:x"})", "logTag is not one plain name (no path, colon, wildcard or control character): C:x"},
      {R"({"logTag":""})", "logTag is empty: "},
      {R"({"logTag":"..."})", "logTag is not one plain name (it ends with a dot or a space): ..."},
      {R"({"logTag":"tag "})", "logTag is not one plain name (it ends with a dot or a space): tag "},
      {R"({"logTag":"a\tb"})", "logTag is not one plain name (no path, colon, wildcard or control character): a\tb"},
      {R"({"coreName":"..\\..\\Users\\x\\evil.exe"})",
       "coreName is not one plain name (no path, colon, wildcard or control character): ..\\..\\Users\\x\\evil.exe"},
      {R"({"coreName":"core.exe:stream"})",
       "coreName is not one plain name (no path, colon, wildcard or control character): core.exe:stream"},
  };
  for (const auto& [text, message] : cases) {
    const auto brand = parse_brand_sidecar(text);
    ASSERT_FALSE(brand.ok()) << text;
    EXPECT_EQ(brand.error().message(), message) << text;
  }
  // Names of one entry, dots inside included, are taken.
  EXPECT_TRUE(parse_brand_sidecar(R"({"logTag":"acme.tun-2","coreName":"acme core.exe"})").ok());
}

TEST(BrandConfigTest, ReadsAByteOrderMarkAndRefusesWhatIsNotUtf8) {
  // The line break after the closing brace is plain whitespace to the parser and not trailing
  // characters.
  auto marked = parse_brand_sidecar("\xEF\xBB\xBF{\"pipeName\":\"x\"}\r\n");
  ASSERT_TRUE(marked.ok()) << marked.error().message();
  EXPECT_EQ(marked->pipeName, "x");
  EXPECT_EQ(marked->serviceName, "ZELTunHelper_nimbrook");

  using namespace std::string_view_literals;
  // The UTF-16 rows contain zero bytes, so they need string_view literals, which carry their
  // length; a const char* would end at the first zero. In the last row the mark is skipped but the
  // byte behind it is still checked.
  const std::pair<std::string_view, const char*> refused[] = {
      {"\xFF\xFE{\0\"\0}\0"sv, "UTF-16 text: save the sidecar as UTF-8"},
      {"\xFE\xFF\0{\0}"sv, "UTF-16 text: save the sidecar as UTF-8"},
      {"{\"pipeName\":\"\xE9\"}"sv, "not UTF-8 text: save the sidecar as UTF-8"},  // Windows-1252
      {"\xEF\xBB\xBF\xFF"sv, "not UTF-8 text: save the sidecar as UTF-8"},
  };
  for (const auto& [bytes, message] : refused) {
    auto brand = parse_brand_sidecar(bytes);
    ASSERT_FALSE(brand.ok());
    EXPECT_EQ(brand.error().message(), message);
  }
}

}  // namespace
}  // namespace zel
