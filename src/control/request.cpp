#include "control/request.h"

#include <array>

#include "json/reader.h"

namespace zel {

namespace {
constexpr std::array<std::string_view, 6> kFields = {"cmd", "args", "pid", "dest", "mask", "gateway"};
}  // namespace

Result<Request> parse_request(std::string_view line) {
  Request request;
  auto read_field = [&request](json::Reader& reader, std::size_t field) -> json::ReadStatus {
    switch (field) {
      case 0: return json::store(request.cmd, reader.read_string());
      case 1: return json::store(request.args, reader.read_string_list());
      case 2: return json::store(request.pid, reader.read_optional_u32());
      case 3: return json::store(request.dest, reader.read_optional_string());
      case 4: return json::store(request.mask, reader.read_optional_string());
      default: return json::store(request.gateway, reader.read_optional_string());
    }
  };
  auto missing = [](std::uint64_t seen) -> std::optional<std::string> {
    if ((seen & 1) == 0) return std::string(kFields[0]);
    return std::nullopt;
  };
  if (auto read = json::read_document(line, {"Request", kFields, 1}, read_field, missing); !read) {
    return std::move(read).error();
  }
  return request;
}

}  // namespace zel
