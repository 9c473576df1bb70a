#include "client/response_reader.h"

#include <array>

#include "json/reader.h"

namespace zel {

namespace {
constexpr std::array<std::string_view, 8> kFields = {"ok",    "version",      "pid",       "removed", "exit_confirmed",
                                                     "error", "capabilities", "ipv6_guard"};
}  // namespace

Result<Response> parse_response(std::string_view line) {
  json::Reader reader(line);
  Response response;
  auto read_field = [&](std::size_t field) -> json::ReadStatus {
    auto assign = [](auto& slot, auto read) -> json::ReadStatus {
      if (!read) return std::move(read).error();
      slot = std::move(read).value();
      return {};
    };
    switch (field) {
      case 0: return assign(response.ok, reader.read_bool());
      case 1: return assign(response.version, reader.read_string());
      case 2: return assign(response.pid, reader.read_u32());
      case 3: return assign(response.removed, reader.read_u32());
      case 4: return assign(response.exit_confirmed, reader.read_bool());
      case 5: return assign(response.error, reader.read_string());
      case 6: return assign(response.capabilities, reader.read_string_list());
      default: return assign(response.ipv6_guard, reader.read_bool());
    }
  };
  auto missing = [](std::uint64_t seen) -> std::optional<std::string> {
    if ((seen & 1) == 0) return std::string("ok");
    return std::nullopt;
  };
  auto record = reader.read_record({"Response", kFields, 1}, read_field, missing);
  if (!record) return Error(record.error().message());
  if (auto end = reader.end(); !end) return Error(end.error().message());
  return response;
}

}  // namespace zel
