// A small, strict JSON reader for records read from untrusted text.
//
// It pulls typed values out of one UTF-8 text and reports failures with the
// fixed descriptions and positions that clients rely on: "{description} at
// line {line} column {column}", the column counting bytes. Record readers (`read_record`) accept the object form and
// the positional array form. Nesting inside skipped values is handled without recursion, so any depth is safe.
//
// The text must already be valid UTF-8; callers check that first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zel::json {

// A reader failure. `line` 0 means "not yet positioned": the record reader
// places such errors where reading stopped.
struct ReadError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string message() const;
};

template <class T>
using Read = Result<T, ReadError>;
using ReadStatus = Result<void, ReadError>;

// The shape of a record: its name (for "struct {name}") and field names in
// declaration order, which is also the order of the array form.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  // Elements the array form must hold at least (0: an empty array is valid).
  std::size_t min_elements = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Typed values. Each consumes one value; a value of another type is refused
  // with "invalid type: {found}, expected {what}". Optional readers take
  // null as absent.
  Read<std::string> read_string();
  Read<std::vector<std::string>> read_string_list();
  Read<std::optional<std::uint32_t>> read_optional_u32();
  Read<std::optional<std::string>> read_optional_string();
  Read<bool> read_bool();
  Read<std::uint32_t> read_u32();

  // Reads a record. `read_field(i)` reads the value of field i (the reader
  // stands at the value). Returns the set of fields seen as a bit mask.
  // A field given twice is refused; a missing required field is reported by
  // `missing` (checked after the record ends).
  Read<std::uint64_t> read_record(const RecordShape& shape,
                                  const std::function<ReadStatus(std::size_t field)>& read_field,
                                  const std::function<std::optional<std::string>(std::uint64_t seen)>& missing);

  // Accepts only whitespace after the value.
  ReadStatus end();

 private:
  enum class Kind { Unsigned, Signed, Float };
  struct Number {
    Kind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  std::optional<unsigned char> next_char();
  void eat_char() { ++index_; }
  std::optional<unsigned char> parse_whitespace();

  ReadError error(std::string description) const;
  ReadError peek_error(std::string description) const;
  ReadError fix_position(ReadError error) const;

  ReadStatus parse_ident(std::string_view rest);
  Read<std::string> parse_str();
  ReadStatus parse_escape(std::string& out);
  Read<std::uint16_t> decode_hex_escape();
  ReadStatus parse_unicode_escape(std::string& out);
  ReadStatus ignore_escape();
  ReadStatus ignore_str();
  Read<Number> parse_number(bool positive);
  ReadStatus ignore_number();
  ReadStatus ignore_value();

  // Consumes the value at hand and describes it for a type error.
  ReadError peek_invalid_type(std::string_view expected);

  ReadStatus read_record_object(const RecordShape& shape, const std::function<ReadStatus(std::size_t)>& read_field,
                                std::uint64_t& seen);
  ReadStatus read_record_array(const RecordShape& shape, const std::function<ReadStatus(std::size_t)>& read_field,
                               std::uint64_t& seen);
  // Steps to the next element of an array: true when one follows.
  Read<bool> next_element(bool& first);
  // Steps to the next key of an object: true when one follows.
  Read<bool> next_key(bool& first);
  ReadStatus end_seq();
  ReadStatus end_map();

  std::string_view text_;
  std::size_t index_ = 0;
};

// Moves a successfully read value into `slot`; passes a failure on.
template <class T, class V>
ReadStatus store(T& slot, Read<V> read) {
  if (!read) return std::move(read).error();
  slot = std::move(read).value();
  return {};
}

// Reads `text` as exactly one record (whitespace around it allowed). The
// error's message is the reader's, with its position.
Status read_document(std::string_view text, const RecordShape& shape,
                     const std::function<ReadStatus(Reader&, std::size_t field)>& read_field,
                     const std::function<std::optional<std::string>(std::uint64_t seen)>& missing);

// "invalid type: {found}, expected {expected}" and friends, for record readers.
ReadError invalid_type(std::string_view found, std::string_view expected);
// Formats a float the way the reader names it in messages ("1.5", "1e300", "-0.0").
std::string format_float(double value);

}  // namespace zel::json
