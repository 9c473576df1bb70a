/*
 * Checks, repairs, trims, splits and escapes UTF-8 text. is_valid_utf8 and utf8_lossy take
 * arbitrary bytes and test every range themselves. Trimming, splitting and utf8_code_points rely
 * on decode_at, which tests nothing, so their input must already be valid. Trimming and splitting
 * return views into the caller's text, which must outlive them.
 */
#include "common/utf8.h"

#include <cstdint>

namespace zel {

namespace {

// Decodes the code point starting at `i` (valid UTF-8 assumed); sets `length`.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  auto cont = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b0 < 0xE0) {
    length = 2;
    return ((b0 & 0x1Fu) << 6) | cont(1);
  }
  if (b0 < 0xF0) {
    length = 3;
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    return ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  }
  length = 4;
  return ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // The bound is tested first, so a sequence cut short by the end counts as invalid and nothing
  // past it is read.
  auto is_cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. They end in
    // the last branch, as do stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (!is_cont(i + 1)) return false;
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!is_cont(i + 1) || !is_cont(i + 2)) return false;
      const unsigned char b1 = byte(i + 1);
      if (b0 == 0xE0 && b1 < 0xA0) return false;   // overlong
      if (b0 == 0xED && b1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!is_cont(i + 1) || !is_cont(i + 2) || !is_cont(i + 3)) return false;
      const unsigned char b1 = byte(i + 1);
      if (b0 == 0xF0 && b1 < 0x90) return false;   // overlong
      if (b0 == 0xF4 && b1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  // When the text is all white space, `begin` has already reached the end, so this loop is skipped
  // and the result is empty.
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte.
    std::size_t length = 0;
    // Four lead bytes narrow this range, which rules out overlong forms, surrogates and values
    // above U+10FFFF at the second byte. Later bytes always use the full 80 to BF.
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    // Counts the bytes accepted so far; 0 means that the lead byte cannot begin a sequence.
    std::size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && i + good < n) {
      const unsigned char b = byte(i + good);
      const bool in_range = good == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!in_range) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for the maximal invalid prefix
      // The byte that broke the sequence is not consumed. In E2 82 41, `good` stops at 2, so E2 82
      // becomes one U+FFFD and 41 is read afresh as "A". A bad lead byte must still advance by 1,
      // or the loop would never end.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string points;
  // decode_at sets `length` before the increment uses it.
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    points.push_back(static_cast<char32_t>(decode_at(text, i, length)));
  }
  return points;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t length = 0;
    const bool space = is_white_space(decode_at(text, i, length));
    // A field closes at the first white space after it, and `start` is then cleared, so a run of
    // several spaces yields no empty fields.
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  // The last field has no white space after it to close it.
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string one_line(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  std::size_t cut = std::string::npos;  // where the text is cut, once it is too long
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A character starts here unless this is a continuation byte.
    if ((c & 0xC0) != 0x80 && line.size() <= limit) cut = line.size();
    // C1 controls are encoded as C2 80 to C2 9F. Both bytes are escaped together, so U+0085
    // becomes "\xC2\x85".
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c < 0x20 || c == 0x7F || c1) {
      const std::size_t bytes = c1 ? 2 : 1;
      for (std::size_t k = 0; k < bytes; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        line += "\\x";
        line += kHex[b >> 4];
        line += kHex[b & 0xF];
      }
      // The loop's own increment accounts for the remaining byte.
      i += bytes - 1;
    } else {
      line += static_cast<char>(c);
    }
  }
  // The limit applies to the escaped text, where a line feed takes two bytes. With a limit of 4,
  // "abc", a line feed and "d" escape to 6 bytes; the line feed's escape starts at 3 and would end
  // at 5, so the cut falls at 3 and leaves "abc".
  if (line.size() <= limit) return line;
  // The last character start at or before the limit: an escape is never
  // split either, since each begins a character.
  line.resize(cut > limit ? limit : cut);
  // The mark comes on top of the limit, so a cut line can be longer than `limit` by its bytes.
  return line + "\u2026";
}

}  // namespace zel
