#include "control/request.h"

#include <array>

#include "json/reader.h"

namespace zel {

namespace {
constexpr std::array<std::string_view, 6> kFields = {"cmd", "args", "pid", "dest", "mask", "gateway"};
}  // namespace

Result<Request> parse_request(std::string_view line) {
  json::Reader reader(line);
  Request request;
  auto read_field = [&](std::size_t field) -> json::ReadStatus {
    auto assign = [](auto& slot, auto read) -> json::ReadStatus {
      if (!read) return std::move(read).error();
      slot = std::move(read).value();
      return {};
    };
    switch (field) {
      case 0: return assign(request.cmd, reader.read_string());
      case 1: return assign(request.args, reader.read_string_list());
      case 2: return assign(request.pid, reader.read_optional_u32());
      case 3: return assign(request.dest, reader.read_optional_string());
      case 4: return assign(request.mask, reader.read_optional_string());
      default: return assign(request.gateway, reader.read_optional_string());
    }
  };
  auto missing = [](std::uint64_t seen) -> std::optional<std::string> {
    if ((seen & 1) == 0) return std::string(kFields[0]);
    return std::nullopt;
  };
  auto record = reader.read_record({"Request", kFields, 1}, read_field, missing);
  if (!record) return Error(record.error().message());
  if (auto end = reader.end(); !end) return Error(end.error().message());
  return request;
}

}  // namespace zel
