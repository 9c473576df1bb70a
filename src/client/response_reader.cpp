#include "client/response_reader.h"

#include <array>

#include "json/reader.h"

namespace zel {

namespace {
constexpr std::array<std::string_view, 8> kFields = {"ok",    "version",      "pid",       "removed", "exit_confirmed",
                                                     "error", "capabilities", "ipv6_guard"};
}  // namespace

Result<Response> parse_response(std::string_view line) {
  Response response;
  auto read_field = [&response](json::Reader& reader, std::size_t field) -> json::ReadStatus {
    switch (field) {
      case 0: return json::store(response.ok, reader.read_bool());
      case 1: return json::store(response.version, reader.read_string());
      case 2: return json::store(response.pid, reader.read_u32());
      case 3: return json::store(response.removed, reader.read_u32());
      case 4: return json::store(response.exit_confirmed, reader.read_bool());
      case 5: return json::store(response.error, reader.read_string());
      case 6: return json::store(response.capabilities, reader.read_string_list());
      default: return json::store(response.ipv6_guard, reader.read_bool());
    }
  };
  auto missing = [](std::uint64_t seen) -> std::optional<std::string> {
    if ((seen & 1) == 0) return std::string("ok");
    return std::nullopt;
  };
  if (auto read = json::read_document(line, {"Response", kFields, 1}, read_field, missing); !read) {
    return std::move(read).error();
  }
  return response;
}

}  // namespace zel
