// The response's wire form: field order, escaping, no null, one line.
#include <gtest/gtest.h>

#include "protocol/response.h"

namespace zel {
namespace {

// The largest 32-bit pid must print as an unsigned number, and a field set to 0 is still written,
// while Response{} shows that unset fields vanish altogether, with no null. Only ok is written
// either way.
TEST(ResponseTest, WritesPresentFieldsInFixedOrder) {
  Response response;
  response.ok = true;
  response.ipv6_guard = false;
  response.capabilities = std::vector<std::string>{"a", "b"};
  response.error = "e";
  response.exit_confirmed = true;
  response.removed = 0;
  response.pid = 4294967295u;
  response.version = "v";
  EXPECT_EQ(encode_response(response),
            R"({"ok":true,"version":"v","pid":4294967295,"removed":0,"exit_confirmed":true,"error":"e",)"
            R"("capabilities":["a","b"],"ipv6_guard":false})");
  EXPECT_EQ(encode_response(Response{}), R"({"ok":false})");
  EXPECT_EQ(encode_response(error_response("x")), R"({"ok":false,"error":"x"})");
}

TEST(ResponseTest, EscapesOnlyWhatJsonRequires) {
  // The slash and the byte 0x7F pass through unescaped, as does non-ASCII text. The control row
  // gives its length, 4, because its first byte is NUL and would otherwise end the string.
  const std::pair<std::string, const char*> cases[] = {
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"核心文件 ACL 不安全", "\"核心文件 ACL 不安全\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace zel
