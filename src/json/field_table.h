// Records read through a table of their fields: each field's name beside the
// reader that fills it, in declaration order (the order of the array form).
// The table is the record's one description, so a field cannot be named in
// one place and read in another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "json/reader.h"

namespace zel::json {

template <class Record>
struct Field {
  std::string_view name;
  // Reads the field's value into its member of the record.
  ReadStatus (*read)(Reader& reader, Record& record);
};

// Reads `text` as exactly one `Record` (read_document): the table's first
// `required` fields must be given, the others keep the record's defaults.
// Errors are the reader's messages, e.g. "missing field `cmd` at line 1
// column 2" for a required field left out.
template <class Record, std::size_t N>
Result<Record> read_record_table(std::string_view text, std::string_view record_name,
                                 const std::array<Field<Record>, N>& fields, std::size_t required) {
  static_assert(N <= 64, "the reader tracks fields in a 64-bit set");
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = fields[i].name;
  Record record{};
  auto read_field = [&](Reader& reader, std::size_t field) { return fields[field].read(reader, record); };
  auto missing = [&](std::uint64_t seen) -> std::optional<std::string> {
    for (std::size_t i = 0; i < required; ++i) {
      if ((seen & (std::uint64_t{1} << i)) == 0) return std::string(names[i]);
    }
    return std::nullopt;
  };
  if (auto read = read_document(text, {record_name, names, required}, read_field, missing); !read) {
    return std::move(read).error();
  }
  return record;
}

}  // namespace zel::json
