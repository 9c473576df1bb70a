/*
 * Parses JSON text from a single forward-moving cursor, index_, and words each failure with the
 * line and column it occurred at. read_document drives it: read_record walks an object or array
 * and calls back for each known field, the callback uses the typed readers, ignore_value passes
 * over unknown keys, and end() refuses leftovers. Type and record errors start without a position,
 * and fix_position places them from the cursor, so how far a method has consumed the text when it
 * fails decides the reported column. Element and key readers leave the closing bracket for end_seq
 * or end_map to consume.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json/unicode_escape_table.h"

namespace zel::json {

namespace {

// Parsing and skipping share these texts, so a fault usually reads alike in a known field and in
// an ignored one.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit; 'b' and 'B' both give 11.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. 0xE9 takes the two-byte branch: 0xC0 | 3 = 0xC3,
// then 0x80 | 0x29 = 0xA9. Surrogates are not checked here; parse_unicode_escape sorts them out
// before calling.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the UTF-8 sequence that `lead` starts (the text is valid UTF-8).
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// A string as the messages show it: quoted, with quotes, reverse solidi and
// characters that would not show plainly (controls, separators, combining
// marks, unassigned code points, ...) escaped.
std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The clamp keeps the step within the text when fewer bytes remain than the lead byte
    // announces.
    const std::size_t length = std::min(utf8_length(lead), text.size() - i);
    const std::string_view sequence = text.substr(i, length);
    i += length;
    // Each `continue` moves on to the next character of the outer loop, so these short escapes
    // bypass the decoding below.
    switch (lead) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 this gives 3, and the loop then forms (3 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (unsigned char b : sequence.substr(1)) c = (c << 6) | (b & 0x3F);
    if (shown_escaped(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += sequence;
    }
  }
  return out + "\"";
}

}  // namespace

std::string ReadError::message() const {
  // Lines count from 1, so 0 is free to mean that no position has been set.
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Builds an error without a position, because a free function cannot see the cursor. Callers
// inside Reader hand it to fix_position.
ReadError invalid_type(std::string_view found, std::string_view expected) {
  return ReadError{"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}

// Expects a finite value: the text for an infinity has no exponent to split off. parse_number
// meets this by refusing literals that overflow a double.
std::string format_float(double value) {
  // Zero is handled apart because its sign needs signbit: -0.0 compares equal to 0.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out the way messages show floats:
  // plain decimals for moderate magnitudes, exponent form otherwise.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  // stoi accepts the explicit sign and leading zeros that to_chars writes, such as "+00" or "-05".
  const int exp10 = std::stoi(std::string(sci.substr(e_at + 1)));
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  // kk is where the decimal point falls, counted from the first digit. 1234.5 has digits 12345 and
  // exponent 3, so k = -1 and kk = 4, which puts the point after the fourth digit.
  const int kk = length + k;
  // Whole numbers of up to 16 digits are filled with zeros: 1e15 has k = 15 and kk = 16 and prints
  // as 1000000000000000.0, while 1e16 has kk = 17 and falls through to exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // kk - 1 equals the exponent to_chars gave, now without plus sign or padding, so 1.25e-07
    // prints as 1.25e-7.
    out += std::to_string(kk - 1);
  }
  return out;
}

// ---- positions --------------------------------------------------------------

std::optional<unsigned char> Reader::peek() const {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
  return std::nullopt;
}

// Lets callers compare without testing for the end, since 0 matches no digit or punctuation. A NUL
// byte in the text looks the same, so code that must tell the two apart uses peek().
unsigned char Reader::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> Reader::next_char() {
  auto c = peek();
  // At the end the cursor stays put, so index_ never exceeds the text size and an error raised
  // then points at the last byte.
  if (c) ++index_;
  return c;
}

std::optional<unsigned char> Reader::parse_whitespace() {
  while (auto c = peek()) {
    // The first byte that is not whitespace is returned but not consumed; callers eat it once they
    // have decided what it starts.
    if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

namespace {
ReadError at_index(std::string_view text, std::size_t i, std::string description) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t j = 0; j < i; ++j) {
    if (text[j] == '\n') {
      ++line;
      start_of_line = j + 1;
    }
  }
  return ReadError{std::move(description), line, i - start_of_line};
}
}  // namespace

// Points at the last consumed byte, so it suits faults found after next_char or eat_char.
ReadError Reader::error(std::string description) const { return at_index(text_, index_, std::move(description)); }

ReadError Reader::peek_error(std::string description) const {
  // Points at the byte that was peeked but not yet consumed, hence the extra 1; at the end of the
  // text it is capped to the last byte.
  return at_index(text_, std::min(text_.size(), index_ + 1), std::move(description));
}

ReadError Reader::fix_position(ReadError e) const {
  // A position set closer to the fault wins. This makes it harmless to pass an error through here
  // again on its way up.
  if (e.line != 0) return e;
  return error(std::move(e.description));
}

// ---- scalars ----------------------------------------------------------------

ReadStatus Reader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter and passes the remainder. Each byte is consumed
  // before it is compared, so "nulx" is reported at the x. What follows the word is left for the
  // caller to judge.
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return error(kEofValue);
    if (*c != static_cast<unsigned char>(expected)) return error("expected ident");
  }
  return {};
}

Read<std::uint16_t> Reader::decode_hex_escape() {
  // Fewer than four bytes left counts as an unfinished string, even if one of them is a quotation
  // mark. The cursor jumps to the end so that the error is placed there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error(kEofString);
  }
  int value = 0;
  // A bad digit is noted but all four bytes are still consumed, so the error column is that of the
  // fourth byte, whichever one was wrong.
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(i)]));
    if (digit < 0) valid = false;
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  index_ += 4;
  if (!valid) return error(kInvalidEscape);
  return static_cast<std::uint16_t>(value);
}

ReadStatus Reader::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::move(first).error();
  const std::uint32_t n1 = *first;
  // A trailing surrogate (DC00 to DFFF) cannot come first; it shares its message with a leading
  // one whose partner is out of range.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
  // Outside the surrogate range the unit is a code point by itself and needs no partner.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by "\u" and a trailing surrogate.
  for (const char expected : {'\\', 'u'}) {
    auto c = peek();
    if (!c) return error(kEofString);
    eat_char();
    if (*c != static_cast<unsigned char>(expected)) return error("unexpected end of hex escape");
  }
  auto second = decode_hex_escape();
  if (!second) return std::move(second).error();
  const std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
  // Each half carries 10 bits. D83D and DE00 give 0x3D << 10 = 0xF400 and 0x200, together 0xF600;
  // adding 0x10000 yields U+1F600.
  push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

ReadStatus Reader::parse_escape(std::string& out) {
  // The reverse solidus is already consumed, so this reads the character that selects the escape.
  auto c = next_char();
  if (!c) return error(kEofString);
  switch (*c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return error(kInvalidEscape);
  }
  return {};
}

ReadStatus Reader::ignore_escape() {
  // Accepts the same escape letters as parse_escape but writes nothing. The two lists must stay in
  // step, or a string could be valid in one place and refused in the other.
  auto c = next_char();
  if (!c) return error(kEofString);
  switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return {};
    case 'u': {
      // Skipped values are not checked for surrogate pairing.
      auto code = decode_hex_escape();
      if (!code) return std::move(code).error();
      return {};
    }
    default: return error(kInvalidEscape);
  }
}

// The opening quotation mark has been consumed.
Read<std::string> Reader::parse_str() {
  std::string out;
  for (;;) {
    auto c = next_char();
    if (!c) return error(kEofString);
    if (*c == '"') return out;
    if (*c == '\\') {
      if (auto status = parse_escape(out); !status) return std::move(status).error();
    } else if (*c < 0x20) {
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      out += static_cast<char>(*c);
    }
  }
}

ReadStatus Reader::ignore_str() {
  // Follows parse_str without building the text, so skipping a long string allocates nothing.
  for (;;) {
    auto c = next_char();
    if (!c) return error(kEofString);
    if (*c == '"') return {};
    if (*c == '\\') {
      if (auto status = ignore_escape(); !status) return status;
    } else if (*c < 0x20) {
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// The sign, if any, has been consumed. Integers stay exact while they fit
// 64 bits; everything else becomes a double.
Read<Reader::Number> Reader::parse_number(bool positive) {
  // Steps back over a consumed minus sign so that the literal includes it for strtod.
  const std::size_t start = index_ - (positive ? 0 : 1);
  auto first = next_char();
  if (!first) return error(kEofValue);
  bool integral = true;
  if (*first == '0') {
    // A leading zero must stand alone: "01" is refused with the column on the 1, while "0", "0.5"
    // and "0e1" go on.
    if (is_digit(peek_or_null())) return peek_error(kInvalidNumber);
  } else if (is_digit(*first)) {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return error(kInvalidNumber);
  }
  if (peek_or_null() == '.') {
    integral = false;
    eat_char();
    // A point needs a digit after it. "1." at the end of the text reports an early end, "1.x" an
    // invalid number.
    if (!is_digit(peek_or_null())) return peek() ? peek_error(kInvalidNumber) : peek_error(kEofValue);
    while (is_digit(peek_or_null())) eat_char();
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    // An exponent makes the number a double even if its value is whole, so 1e5 is a Float and
    // read_u32 refuses it.
    integral = false;
    eat_char();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat_char();
    auto digit = next_char();
    if (!digit) return error(kEofValue);
    if (!is_digit(*digit)) return error(kInvalidNumber);
    while (is_digit(peek_or_null())) eat_char();
  }
  const std::string_view literal = text_.substr(start, index_ - start);
  if (integral) {
    const std::string_view magnitude = positive ? literal : literal.substr(1);
    std::uint64_t u = 0;
    auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
    // from_chars reports an error above 2^64 - 1, and such a literal falls through to the double:
    // 18446744073709551616 becomes a Float.
    if (ec == std::errc() && end == magnitude.data() + magnitude.size()) {
      if (positive) return Number{Kind::Unsigned, u, 0, 0};
      // -0 is left to the double, which can keep its sign. The upper bound is 2^63, the magnitude
      // of the smallest int64; the unsigned subtraction wraps to its bit pattern, so
      // -9223372036854775808 stays exact.
      if (u != 0 && u <= 0x8000000000000000ull) {
        return Number{Kind::Signed, 0, static_cast<std::int64_t>(0 - u), 0};
      }
    }
  }
  // strtod rounds correctly; the literal is plain ASCII, so the locale's
  // decimal point never matters ("C" unless the program changes it).
  const std::string copy(literal);
  const double value = std::strtod(copy.c_str(), nullptr);
  // 1e999 overflows to infinity and is refused here. A literal too small for a double is accepted
  // as strtod returns it.
  if (std::isinf(value)) return error("number out of range");
  return Number{Kind::Float, 0, 0, value};
}

// Checks the grammar alone and never converts, so a skipped 1e999 passes although parse_number
// would refuse it. The caller has consumed any minus sign.
ReadStatus Reader::ignore_number() {
  auto first = next_char();
  // An empty optional equals no character, so the end of the text reaches the last branch and
  // reads as an invalid number.
  if (first == '0') {
    if (is_digit(peek_or_null())) return peek_error(kInvalidNumber);
  } else if (first && is_digit(*first)) {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return error(kInvalidNumber);
  }
  if (peek_or_null() == '.') {
    eat_char();
    if (!is_digit(peek_or_null())) return peek_error(kInvalidNumber);
    while (is_digit(peek_or_null())) eat_char();
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat_char();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat_char();
    auto digit = next_char();
    if (!digit || !is_digit(*digit)) return error(kInvalidNumber);
    while (is_digit(peek_or_null())) eat_char();
  }
  return {};
}

namespace {
// The parameter is generic and the enumerators are reached through decltype, so this free function
// does not have to name Reader's number type.
std::string describe(const auto& number) {
  using std::to_string;
  switch (number.kind) {
    case decltype(number.kind)::Unsigned: return "integer `" + to_string(number.u) + "`";
    case decltype(number.kind)::Signed: return "integer `" + to_string(number.i) + "`";
    case decltype(number.kind)::Float: break;
  }
  return "floating point `" + format_float(number.f) + "`";
}
}  // namespace

// Names the value found in place of the expected one. Scalars are read in full so that the message
// can show them, and a malformed one returns its own syntax error instead. Arrays and objects are
// named without being consumed, so the later fix_position places them just before the bracket.
ReadError Reader::peek_invalid_type(std::string_view expected) {
  const unsigned char c = peek_or_null();
  switch (c) {
    case 'n':
      eat_char();
      if (auto s = parse_ident("ull"); !s) return std::move(s).error();
      return invalid_type("null", expected);
    case 't':
      eat_char();
      if (auto s = parse_ident("rue"); !s) return std::move(s).error();
      return invalid_type("boolean `true`", expected);
    case 'f':
      eat_char();
      if (auto s = parse_ident("alse"); !s) return std::move(s).error();
      return invalid_type("boolean `false`", expected);
    case '"': {
      eat_char();
      auto text = parse_str();
      if (!text) return std::move(text).error();
      return invalid_type("string " + quote_debug(*text), expected);
    }
    case '[': return invalid_type("sequence", expected);
    case '{': return invalid_type("map", expected);
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    if (c == '-') eat_char();
    // `c` still holds the byte seen before the cursor moved, so it tells whether a minus sign was
    // eaten.
    auto number = parse_number(c != '-');
    if (!number) return std::move(number).error();
    return invalid_type(describe(*number), expected);
  }
  return peek_error("expected value");
}

// ---- skipping ---------------------------------------------------------------

ReadStatus Reader::ignore_value() {
  // Open containers, innermost last: '[' or '{'.
  std::string frames;
  // Each pass consumes one scalar or one opening bracket. Nesting lives in `frames` instead of in
  // recursive calls, so deeply nested input costs a byte per level and no call stack. For
  // {"a":[1]} it grows to "{[" and shrinks again as the two brackets close.
  for (;;) {
    auto c = parse_whitespace();
    if (!c) return peek_error(kEofValue);
    bool opened = false;
    switch (*c) {
      case 'n':
        eat_char();
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        eat_char();
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        eat_char();
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '-':
        eat_char();
        if (auto s = ignore_number(); !s) return s;
        break;
      case '"':
        eat_char();
        if (auto s = ignore_str(); !s) return s;
        break;
      case '[':
      case '{':
        frames += static_cast<char>(*c);
        eat_char();
        opened = true;
        break;
      default:
        if (!is_digit(*c)) return peek_error("expected value");
        if (auto s = ignore_number(); !s) return s;
    }
    // Empty here means that the skipped value was a single scalar; an opening bracket would have
    // left a frame.
    if (frames.empty()) return {};
    // After a value (or right after an opening bracket): close containers
    // until one wants a further element.
    bool accept_comma = !opened;
    for (;;) {
      const char frame = frames.back();
      auto next = parse_whitespace();
      if (!next) return peek_error(frame == '[' ? kEofList : kEofObject);
      // After the comma the outer loop demands another element. "[1,]" therefore ends in "expected
      // value" and not in the trailing-comma message next_element gives.
      if (accept_comma && *next == ',') {
        eat_char();
        break;
      }
      if ((frame == '[' && *next == ']') || (frame == '{' && *next == '}')) {
        eat_char();
        frames.pop_back();
        if (frames.empty()) return {};
        // The container just closed is itself a finished value in its parent, so a comma or the
        // parent's own bracket may follow.
        accept_comma = true;
        continue;
      }
      if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      // Reached right after an opening bracket whose container is not empty: the byte belongs to
      // the first element and stays unconsumed.
      break;
    }
    // In an object, the key and colon are consumed here, so the next pass starts at the value as
    // it does in an array. Repeated keys are not noticed.
    if (frames.back() == '{') {
      auto key = parse_whitespace();
      if (!key) return peek_error(kEofObject);
      if (*key != '"') return peek_error("key must be a string");
      eat_char();
      if (auto s = ignore_str(); !s) return s;
      auto colon = parse_whitespace();
      if (!colon) return peek_error(kEofObject);
      if (*colon != ':') return peek_error("expected `:`");
      eat_char();
    }
  }
}

// ---- typed values -----------------------------------------------------------

Read<std::string> Reader::read_string() {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  if (*c == '"') {
    eat_char();
    return parse_str();
  }
  return fix_position(peek_invalid_type("a string"));
}

// True leaves the cursor at the start of an element, false leaves it on the closing bracket for
// end_seq. The caller starts with `first` true; it is cleared here once an element is due, and
// from then on a comma is required.
Read<bool> Reader::next_element(bool& first) {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofList);
  if (*c == ']') return false;
  if (!first) {
    if (*c != ',') return peek_error("expected `,` or `]`");
    eat_char();
    c = parse_whitespace();
    if (!c) return peek_error(kEofValue);
    if (*c == ']') return peek_error(kTrailingComma);
  }
  first = false;
  return true;
}

ReadStatus Reader::end_seq() {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofList);
  if (*c == ']') {
    eat_char();
    return {};
  }
  // Callers may stop before the array does, as read_record_array does once its fields are filled.
  // Looking past the comma tells "[1,]" from an array with too many elements.
  if (*c == ',') {
    eat_char();
    if (parse_whitespace() == ']') return peek_error(kTrailingComma);
  }
  return peek_error(kTrailingCharacters);
}

// True guarantees that the cursor is on the key's opening quotation mark, so the caller may eat it
// unchecked.
Read<bool> Reader::next_key(bool& first) {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofObject);
  if (*c == '}') return false;
  if (!first) {
    if (*c != ',') return peek_error("expected `,` or `}`");
    eat_char();
    c = parse_whitespace();
    if (!c) return peek_error(kEofValue);
  }
  first = false;
  if (*c == '}') return peek_error(kTrailingComma);
  if (*c != '"') return peek_error("key must be a string");
  return true;
}

ReadStatus Reader::end_map() {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofObject);
  if (*c == '}') {
    eat_char();
    return {};
  }
  if (*c == ',') return peek_error(kTrailingComma);
  return peek_error(kTrailingCharacters);
}

Read<std::vector<std::string>> Reader::read_string_list() {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  if (*c != '[') return fix_position(peek_invalid_type("a sequence"));
  eat_char();
  std::vector<std::string> items;
  // The first failure is held back instead of returned, so that end_seq below can still move the
  // cursor.
  std::optional<ReadError> failure;
  for (bool first = true;;) {
    auto more = next_element(first);
    if (!more) {
      failure = std::move(more).error();
      break;
    }
    if (!*more) break;
    auto item = read_string();
    if (!item) {
      failure = std::move(item).error();
      break;
    }
    items.push_back(std::move(item).value());
  }
  // The closing bracket is looked for even after a failure, as the position
  // of an unplaced error depends on it.
  auto closed = end_seq();
  if (failure) return fix_position(std::move(*failure));
  if (!closed) return std::move(closed).error();
  return items;
}

Read<std::optional<std::uint32_t>> Reader::read_optional_u32() {
  // null has to be caught before read_u32, which would report it as a wrong type.
  if (parse_whitespace() == 'n') {
    eat_char();
    if (auto s = parse_ident("ull"); !s) return std::move(s).error();
    return std::optional<std::uint32_t>{};
  }
  auto value = read_u32();
  if (!value) return std::move(value).error();
  return std::optional<std::uint32_t>(*value);
}

Read<std::uint32_t> Reader::read_u32() {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  // Anything that cannot start a number is a type error naming the value found.
  if (*c != '-' && !is_digit(*c)) return fix_position(peek_invalid_type("u32"));
  if (*c == '-') eat_char();
  auto number = parse_number(*c != '-');
  if (!number) return std::move(number).error();
  switch (number->kind) {
    case Kind::Unsigned:
      if (number->u <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(number->u);
      break;
    // parse_number yields Signed for negative values alone, so none fits. "-0" arrives as a Float
    // and is refused as floating point `-0.0`.
    case Kind::Signed: break;
    case Kind::Float: return fix_position(invalid_type(describe(*number), "u32"));
  }
  return fix_position(ReadError{"invalid value: " + describe(*number) + ", expected u32"});
}

Read<bool> Reader::read_bool() {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  if (*c == 't' || *c == 'f') {
    eat_char();
    // The first letter settles the value; the rest of the word still has to match, so "tru" fails.
    const bool value = *c == 't';
    if (auto s = parse_ident(value ? "rue" : "alse"); !s) return std::move(s).error();
    return value;
  }
  return fix_position(peek_invalid_type("a boolean"));
}

Read<std::optional<std::string>> Reader::read_optional_string() {
  auto c = parse_whitespace();
  // null yields an empty optional, which stays distinct from the empty string "".
  if (c == 'n') {
    eat_char();
    if (auto s = parse_ident("ull"); !s) return std::move(s).error();
    return std::optional<std::string>{};
  }
  auto text = read_string();
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

// ---- records ----------------------------------------------------------------

ReadStatus Reader::read_record_object(const RecordShape& shape,
                                      const std::function<ReadStatus(std::size_t)>& read_field, std::uint64_t& seen) {
  for (bool first = true;;) {
    auto more = next_key(first);
    if (!more) return std::move(more).error();
    if (!*more) return {};
    eat_char();
    auto key = parse_str();
    if (!key) return std::move(key).error();
    // An index equal to the number of fields stands for an unknown key.
    std::size_t field = shape.fields.size();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i] == *key) field = i;
    }
    // Checked before the value is read, so the first value is not overwritten. Unknown keys have
    // no bit in `seen` and may repeat.
    if (field < shape.fields.size() && (seen & (std::uint64_t{1} << field)) != 0) {
      return ReadError{"duplicate field `" + *key + "`"};
    }
    auto colon = parse_whitespace();
    if (!colon) return peek_error(kEofObject);
    if (*colon != ':') return peek_error("expected `:`");
    eat_char();
    // Unknown keys are tolerated, but their values must still be well formed.
    if (field == shape.fields.size()) {
      if (auto s = ignore_value(); !s) return s;
      continue;
    }
    seen |= std::uint64_t{1} << field;
    if (auto s = read_field(field); !s) return s;
  }
}

ReadStatus Reader::read_record_array(const RecordShape& shape, const std::function<ReadStatus(std::size_t)>& read_field,
                                     std::uint64_t& seen) {
  bool first = true;
  // Elements fill fields by position. An array may stop early once min_elements are present: with
  // three fields and a minimum of two, two elements pass and one gives "invalid length 1". Surplus
  // elements are left for end_seq to refuse.
  for (std::size_t field = 0; field < shape.fields.size(); ++field) {
    auto more = next_element(first);
    if (!more) return std::move(more).error();
    if (!*more) {
      if (field < shape.min_elements) {
        return ReadError{"invalid length " + std::to_string(field) + ", expected struct " + std::string(shape.name) +
                         " with " + std::to_string(shape.fields.size()) + " elements"};
      }
      return {};
    }
    seen |= std::uint64_t{1} << field;
    if (auto s = read_field(field); !s) return s;
  }
  return {};
}

Read<std::uint64_t> Reader::read_record(const RecordShape& shape,
                                        const std::function<ReadStatus(std::size_t)>& read_field,
                                        const std::function<std::optional<std::string>(std::uint64_t)>& missing) {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  std::uint64_t seen = 0;
  ReadStatus body;
  ReadStatus closed;
  if (*c == '{') {
    eat_char();
    body = read_record_object(shape, read_field, seen);
    // Runs even if the body failed, since it may move the cursor that fix_position uses below. Its
    // own error counts only when the body succeeded.
    closed = end_map();
    if (body && closed) {
      // Asked after the closing brace is consumed, so for "{}" a missing field is reported at
      // column 2. The array form does not ask; min_elements does that work there.
      if (auto absent = missing(seen)) body = ReadError{"missing field `" + *absent + "`"};
    }
  } else if (*c == '[') {
    eat_char();
    body = read_record_array(shape, read_field, seen);
    closed = end_seq();
  } else {
    return fix_position(peek_invalid_type("struct " + std::string(shape.name)));
  }
  // The body's error comes first, because a failed body usually leaves the cursor where the
  // closing check fails as well.
  if (!body) return fix_position(std::move(body).error());
  if (!closed) return std::move(closed).error();
  return seen;
}

Status read_document(std::string_view text, const RecordShape& shape,
                     const std::function<ReadStatus(Reader&, std::size_t)>& read_field,
                     const std::function<std::optional<std::string>(std::uint64_t)>& missing) {
  Reader reader(text);
  auto record = reader.read_record(
      shape, [&](std::size_t field) { return read_field(reader, field); }, missing);
  if (!record) return Error(record.error().message());
  // Without this check, text after a complete record would go unnoticed.
  if (auto end = reader.end(); !end) return Error(end.error().message());
  return {};
}

ReadStatus Reader::end() {
  // Whitespace may follow the record; any other byte is an error placed on that byte.
  if (parse_whitespace()) return peek_error(kTrailingCharacters);
  return {};
}

}  // namespace zel::json
