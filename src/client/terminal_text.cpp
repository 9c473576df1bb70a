#include "client/terminal_text.h"

#include <cstdint>

namespace zel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_hex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// The length of the valid sequence at the start of `bytes`; 0 when it is
// invalid (`invalid` then holds the length of its maximal invalid part: the
// lead byte and the continuations it accepted), and -1 when it is a valid
// beginning cut short by the end.
int sequence_length(std::string_view bytes, std::uint32_t& code_point, std::size_t& invalid) {
  invalid = 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < length; ++k) {
    if (static_cast<std::size_t>(k) >= bytes.size()) return -1;
    const unsigned char next = byte(k);
    const unsigned char from = k == 1 ? low : 0x80;
    const unsigned char to = k == 1 ? high : 0xBF;
    if (next < from || next > to) return 0;
    invalid = static_cast<std::size_t>(k) + 1;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return length;
}

// Appends the shown form of `bytes` and returns how many bytes it used: all
// of them unless `more` (input follows) and the end is a cut sequence.
std::size_t show(std::string_view bytes, bool more, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      if (i + 1 == bytes.size() && more) return i;
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        out += "\r\n";
        i += 2;
        continue;
      }
    }
    std::uint32_t code_point = 0;
    std::size_t invalid = 1;
    const int length = sequence_length(bytes.substr(i), code_point, invalid);
    if (length < 0) {
      if (more) return i;
      out += kReplacement;  // cut short by the end of the input
      return bytes.size();
    }
    if (length == 0) {
      out += kReplacement;
      i += invalid;
      continue;
    }
    if (code_point == '\t' || code_point == '\n') {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x20 || code_point == 0x7F) {
      append_hex(out, "\\x", code_point, 2);
    } else if (code_point >= 0x80 && code_point <= 0x9F) {
      append_hex(out, "\\u", code_point, 4);
    } else {
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
    }
    i += static_cast<std::size_t>(length);
  }
  return i;
}

}  // namespace

std::string TerminalText::feed(std::string_view bytes) {
  held_.append(bytes);
  std::string out;
  const std::size_t used = show(held_, true, out);
  held_.erase(0, used);
  return out;
}

std::string TerminalText::finish() {
  std::string out;
  show(held_, false, out);
  held_.clear();
  return out;
}

std::string terminal_text(std::string_view bytes) {
  TerminalText text;
  std::string out = text.feed(bytes);
  return out + text.finish();
}

}  // namespace zel
