// Reading request lines: the object and array forms and every refusal text.
#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/unicode_escape_table.h"
#include "protocol/dispatch.h"
#include "protocol/request.h"
#include "wire_texts.h"

namespace zel {
namespace {

// A request line and the complete answer to it, compared as text, so field order and escaping
// count too.
struct LineCase {
  const char* line;
  const char* response;  // the encoded answer with the portable commands
};

// Carries the parameter only; the table below supplies the rows.
class AnswerTest : public ::testing::TestWithParam<LineCase> {};

// Covers the whole way of a line: reading, choosing the command and encoding the answer.
TEST_P(AnswerTest, AnswersLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(encode_response(handle_request(c.line, portable_commands())), c.response) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AnswerTest,
    ::testing::Values(
        LineCase{R"({"cmd":"ping"})", testing::PONG}, LineCase{R"({"cmd":"ping"}   )", testing::PONG},
        LineCase{R"(["ping"])", testing::PONG}, LineCase{R"({"cmd":"p\u0069ng"})", testing::PONG},
        LineCase{R"({"cmd":"ping","x":{"a":[1,null,{"b":[]},-2.5e3,"s\"\u00e9"],"c":null,"d":{}}})", testing::PONG},
        LineCase{R"({"x":1e400,"cmd":"ping"})", testing::PONG},
        LineCase{R"({"cmd":"ping","pid":null,"args":[]})", testing::PONG},
        LineCase{R"({"cmd":"Ping"})", R"({"ok":false,"error":"unimplemented cmd 'Ping'"})"},
        LineCase{R"({"cmd":" ping"})", R"({"ok":false,"error":"unimplemented cmd ' ping'"})"},
        LineCase{R"({"cmd":"中"})", R"({"ok":false,"error":"unimplemented cmd '中'"})"},
        LineCase{R"({"cmd":"\ud83d\ude00"})", R"({"ok":false,"error":"unimplemented cmd '😀'"})"},
        LineCase{R"({"cmd":"a\"b\\c\u0001"})", R"({"ok":false,"error":"unimplemented cmd 'a\"b\\c\u0001'"})"},
        LineCase{"", R"({"ok":false,"error":"bad json: EOF while parsing a value at line 1 column 0"})"}));

// A line the reader refuses. The position at the end of the message is part of the expectation.
struct RefusalCase {
  const char* line;
  // Columns count UTF-8 bytes, not characters. In the ShownStrings row with raw U+2029, U+00A0 and
  // U+0301, these take 3, 2 and 2 bytes, which puts the closing quote at column 20; by characters
  // it would be 16.
  const char* error;  // the reader's message, after "bad json: "
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Kept apart from AnswerTest so that the rows need neither the JSON around the message nor its
// escaping.
TEST_P(RefusalTest, RefusesWithReaderMessage) {
  const RefusalCase& c = GetParam();
  const Response response = handle_request(c.line, portable_commands());
  EXPECT_FALSE(response.ok);
  // value_or turns a missing error into a readable mismatch; reading an empty optional directly
  // would be undefined or throw.
  EXPECT_EQ(response.error.value_or("<none>"), std::string("bad json: ") + c.error) << c.line;
}

// The column tells how far the reader had come. A wrong scalar is read first, so {"cmd":5} fails
// at 8, on the digit; a list or object is refused before it is entered, so {"cmd":["ping"]} fails
// at 7, on the colon. A repeated field is refused at its key, even if its first value was null.
// Integers outside u32 are invalid values, whereas -0 and numbers too large for 64 bits are read
// as floats and so are the wrong type. Null is accepted for pid but not for args.
INSTANTIATE_TEST_SUITE_P(
    Records, RefusalTest,
    ::testing::Values(
        RefusalCase{"{}", "missing field `cmd` at line 1 column 2"},
        RefusalCase{R"({"CMD":"ping"})", "missing field `cmd` at line 1 column 14"},
        RefusalCase{R"({"cmd":"route-del","dest":null,"dest":"0.0.0.0"})",
                    "duplicate field `dest` at line 1 column 37"},
        RefusalCase{R"({"cmd":"tarn-stop","pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
        RefusalCase{R"({"cmd":"tarn-stop","pid":4294967296})",
                    "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
        RefusalCase{R"({"cmd":"ping","pid":1.5})",
                    "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
        RefusalCase{R"({"cmd":"ping","pid":-0})",
                    "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
        RefusalCase{R"({"cmd":"ping","pid":99999999999999999999})",
                    "invalid type: floating point `1e20`, expected u32 at line 1 column 40"},
        RefusalCase{R"({"cmd":"ping","pid":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 23"},
        RefusalCase{R"({"cmd":"tarn-start","args":null})",
                    "invalid type: null, expected a sequence at line 1 column 31"},
        RefusalCase{R"({"cmd":"ping","args":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
        RefusalCase{R"({"cmd":"ping","args":["a",1]})",
                    "invalid type: integer `1`, expected a string at line 1 column 27"},
        RefusalCase{R"({"cmd":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        RefusalCase{R"({"cmd":null})", "invalid type: null, expected a string at line 1 column 11"},
        RefusalCase{R"({"cmd":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
        RefusalCase{R"({"cmd":["ping"]})", "invalid type: sequence, expected a string at line 1 column 7"},
        RefusalCase{R"({"cmd":"ping","dest":5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
        RefusalCase{R"("ping")", "invalid type: string \"ping\", expected struct Request at line 1 column 6"},
        RefusalCase{"null", "invalid type: null, expected struct Request at line 1 column 4"},
        RefusalCase{"[]", "invalid length 0, expected struct Request with 6 elements at line 1 column 2"},
        RefusalCase{R"(["ping",[],null,null,null,null,null])", "trailing characters at line 1 column 32"},
        RefusalCase{R"(["ping",[],null,null,null,null,])", "trailing comma at line 1 column 32"},
        RefusalCase{R"(["ping",])", "trailing comma at line 1 column 9"},
        RefusalCase{R"({"cmd":"ping"} x)", "trailing characters at line 1 column 16"}));

// Strings in type errors: the backslash forms, then \u{...} for characters
// that would not show plainly; printable neighbours stay as they are.
INSTANTIATE_TEST_SUITE_P(
    ShownStrings, RefusalTest,
    ::testing::Values(
        RefusalCase{R"({"cmd":"x","args":"\u2028"})",
                    R"(invalid type: string "\u{2028}", expected a sequence at line 1 column 26)"},
        RefusalCase{R"(["ping","\u0085next"])",
                    R"(invalid type: string "\u{85}next", expected a sequence at line 1 column 20)"},
        RefusalCase{R"(["ping","\u00ad\u200b\u3000\ue000\u0301\u00e9\u4e2d\ud83d\ude00\u0378"])",
                    R"(invalid type: string "\u{ad}\u{200b}\u{3000}\u{e000}\u{301}é中😀\u{378}", expected a sequence)"
                    " at line 1 column 70"},
        RefusalCase{"[\"ping\",\"a\u2029b\u00a0c\u0301\"]",
                    R"(invalid type: string "a\u{2029}b\u{a0}c\u{301}", expected a sequence at line 1 column 20)"},
        RefusalCase{
            R"({"cmd":"ping","args":"\t\r\n\u0000\u0001\u001f \u007e\u007f\"\\"})",
            R"(invalid type: string "\t\r\n\0\u{1}\u{1f} ~\u{7f}\"\\", expected a sequence at line 1 column 64)"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, RefusalTest,
    ::testing::Values(
        RefusalCase{"[", "EOF while parsing a list at line 1 column 1"},
        RefusalCase{R"({"cmd":"ping")", "EOF while parsing an object at line 1 column 13"},
        RefusalCase{R"({"cmd":"pi)", "EOF while parsing a string at line 1 column 10"},
        RefusalCase{R"({"cmd":)", "EOF while parsing a value at line 1 column 7"},
        RefusalCase{R"({"cmd" "ping"})", "expected `:` at line 1 column 8"},
        RefusalCase{R"({"cmd":"ping" "x":1})", "expected `,` or `}` at line 1 column 15"},
        RefusalCase{R"(["ping" []])", "expected `,` or `]` at line 1 column 9"},
        RefusalCase{R"({"cmd":"ping",})", "trailing comma at line 1 column 15"},
        RefusalCase{R"({1:2})", "key must be a string at line 1 column 2"},
        RefusalCase{R"({"cmd":tru})", "expected ident at line 1 column 11"},
        RefusalCase{R"({"cmd":x})", "expected value at line 1 column 8"},
        RefusalCase{R"({"cmd":"ping","x":[1,]})", "expected value at line 1 column 22"},
        RefusalCase{R"({"cmd":-})", "invalid number at line 1 column 9"},
        RefusalCase{R"({"cmd":01})", "invalid number at line 1 column 9"},
        RefusalCase{R"({"cmd":1.})", "invalid number at line 1 column 10"},
        RefusalCase{R"({"cmd":1e400})", "number out of range at line 1 column 12"},
        RefusalCase{R"({"cmd":"a\qb"})", "invalid escape at line 1 column 11"},
        RefusalCase{R"({"cmd":"\u12G4"})", "invalid escape at line 1 column 14"},
        RefusalCase{R"({"cmd":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
        RefusalCase{R"({"cmd":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
        RefusalCase{R"({"cmd":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"},
        RefusalCase{"{\"cmd\":\"a\tb\"}",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"}));

// The array gives the fields by position: command, args, pid, dest, mask, gateway. Its empty list
// and null must leave the same request as an object that omits both fields.
TEST(RequestTest, ArrayFormEqualsObjectForm) {
  auto from_array = parse_request(R"(["route-del",[],null,"0.0.0.0","128.0.0.0","198.18.0.1"])");
  auto from_object = parse_request(R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})");
  // Both results must hold a request before the loop takes the addresses of their contents.
  ASSERT_TRUE(from_array.ok()) << from_array.error().message();
  ASSERT_TRUE(from_object.ok());
  for (const Request* r : {&*from_array, &*from_object}) {
    EXPECT_EQ(r->cmd, "route-del");
    EXPECT_TRUE(r->args.empty());
    EXPECT_FALSE(r->pid.has_value());
    EXPECT_EQ(r->dest, "0.0.0.0");
    EXPECT_EQ(r->mask, "128.0.0.0");
    EXPECT_EQ(r->gateway, "198.18.0.1");
  }
}

// Null and a missing field both leave the value absent, but an empty string is a value and has to
// survive as one, also inside args.
TEST(RequestTest, AbsentDiffersFromEmptyAndNullIsAbsent) {
  auto request = parse_request(R"({"cmd":"tarn-stop","pid":null,"dest":"","args":["-c",""]})");
  ASSERT_TRUE(request.ok());
  EXPECT_FALSE(request->pid.has_value());
  // This fails for an absent dest too, since an empty optional equals no string.
  EXPECT_EQ(request->dest, "");
  EXPECT_FALSE(request->mask.has_value());
  EXPECT_EQ(request->args, (std::vector<std::string>{"-c", ""}));
  // The largest u32 is still accepted; the Records suite shows one more being refused.
  auto max_pid = parse_request(R"({"cmd":"x","pid":4294967295})");
  ASSERT_TRUE(max_pid.ok());
  EXPECT_EQ(max_pid->pid, 4294967295u);
}

// What the client writes: the line, and that the helper reads it back as
// the same request.
TEST(RequestTest, EncodesWhatTheReaderReadsBack) {
  struct Case {
    Request request;  // cmd, args, pid, dest, mask, gateway
    const char* line;
  };
  // Absent fields and an empty args list are left out, while a present empty string is written, as
  // in "args":[""] and "dest":"". Quotes, backslashes and line breaks are escaped; Chinese text
  // goes out as plain UTF-8.
  const Case cases[] = {
      {{"ping", {}, {}, {}, {}, {}}, R"({"cmd":"ping"})"},
      {{"tarn-start", {"--tun_mode", "-c", "C:\\a b\\配置.json", "q\"\n"}, {}, {}, {}, {}},
       R"({"cmd":"tarn-start","args":["--tun_mode","-c","C:\\a b\\配置.json","q\"\n"]})"},
      {{"tarn-stop", {}, 4294967295u, {}, {}, {}}, R"({"cmd":"tarn-stop","pid":4294967295})"},
      {{"route-del", {}, {}, "0.0.0.0", "128.0.0.0", "198.18.0.1"},
       R"({"cmd":"route-del","dest":"0.0.0.0","mask":"128.0.0.0","gateway":"198.18.0.1"})"},
      {{"x", {""}, {}, "", {}, {}}, R"({"cmd":"x","args":[""],"dest":""})"},
  };
  for (const Case& c : cases) {
    const std::string line = encode_request(c.request);
    // The exact text is checked as well as the round trip, since a change made to writer and
    // reader alike would pass the round trip alone.
    EXPECT_EQ(line, c.line);
    auto read = parse_request(line);
    // Stops here on a refused line: the comparisons below need a request to look into.
    ASSERT_TRUE(read.ok()) << line << ": " << read.error().message();
    EXPECT_EQ(read->cmd, c.request.cmd);
    EXPECT_EQ(read->args, c.request.args);
    EXPECT_EQ(read->pid, c.request.pid);
    EXPECT_EQ(read->dest, c.request.dest);
    EXPECT_EQ(read->mask, c.request.mask);
    EXPECT_EQ(read->gateway, c.request.gateway);
  }
}

// A reader that called itself for every bracket would run out of stack at 200,000 levels, so an
// unknown value has to be skipped without recursion. The line must also be accepted, not refused
// for its depth.
TEST(RequestTest, DeepNestingInSkippedValueIsSafe) {
  std::string line = R"({"cmd":"ping","x":)";
  line.append(200000, '[');
  line.append(200000, ']');
  line += "}";
  EXPECT_TRUE(parse_request(line).ok());
}

// The table is kept per plane: its edges are where an off-by-one would hide.
TEST(ShownEscapedTest, PlaneEdges) {
  // Neighbours on both sides of an edge are paired, such as 0x2A6DF shown and 0x2A6E0 escaped, or
  // 0x3134A and 0x3134B. 0xFFFF and 0x10000 cross from one plane to the next. 0x110000 lies past
  // the last code point and must give an answer, here escaped, without a lookup outside the table.
  const std::pair<char32_t, bool> cases[] = {
      {0x0000, true},   {0x001F, true},   {0x0020, false},  {0x007E, false},  {0x007F, true},   {0x00A0, true},
      {0x00A1, false},  {0xFFFD, false},  {0xFFFF, true},   {0x10000, false}, {0x1FBF9, false}, {0x1FFFF, true},
      {0x20000, false}, {0x2A6DF, false}, {0x2A6E0, true},  {0x3134A, false}, {0x3134B, true},  {0xE0001, true},
      {0xE0100, true},  {0xF0000, true},  {0x10FFFF, true}, {0x110000, true},
  };
  for (const auto& [c, escaped] : cases)
    EXPECT_EQ(json::shown_escaped(c), escaped) << std::hex << static_cast<unsigned>(c);
}

// Whole values keep a ".0", which tells them from integers in a message. Plain notation reaches
// 1e15 and the exponent form starts at 1e16, without a plus sign; small values switch somewhere
// between 0.001 and 1.234e-7. Digits are the fewest that identify the value, so 0.1 stays 0.1, and
// negative zero keeps its sign.
TEST(FloatFormatTest, MatchesReaderNotation) {
  const std::pair<double, const char*> cases[] = {{1.5, "1.5"},           {0.1, "0.1"},
                                                  {100000.0, "100000.0"}, {1e15, "1000000000000000.0"},
                                                  {1e16, "1e16"},         {1e20, "1e20"},
                                                  {0.001, "0.001"},       {1.234e-7, "1.234e-7"},
                                                  {-2.5e-9, "-2.5e-9"},   {1.2345e30, "1.2345e30"},
                                                  {-0.0, "-0.0"},         {123.456, "123.456"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_float(value), text) << value;
}

}  // namespace
}  // namespace zel
