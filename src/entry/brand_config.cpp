/*
 * Reads the brand's strings from JSON text and builds the pipe path and service display name from
 * them.
 */
#include "entry/brand_config.h"

#include <array>

#include "json/reader.h"

namespace zel {

namespace {
constexpr std::array<std::string_view, 4> kFields = {"serviceName", "pipeName", "coreName", "logTag"};
}  // namespace

Result<BrandConfig> parse_brand_sidecar(std::string_view text) {
  json::Reader reader(text);
  BrandConfig brand;
  // Same order as kFields, because read_field uses the field's index for both; reordering one
  // alone would store values in the wrong members.
  std::string* slots[] = {&brand.serviceName, &brand.pipeName, &brand.coreName, &brand.logTag};
  auto read_field = [&](std::size_t field) -> json::ReadStatus {
    auto value = reader.read_string();
    if (!value) return std::move(value).error();
    *slots[field] = std::move(value).value();
    return {};
  };
  // Raises no complaint whatever it is passed, so an absent field is not an error here.
  auto nothing_required = [](std::uint64_t) -> std::optional<std::string> { return std::nullopt; };
  auto record = reader.read_record({"BrandConfig", kFields, 0}, read_field, nothing_required);
  if (!record) return Error(record.error().message());
  // Anything left after the record fails the whole parse.
  if (auto end = reader.end(); !end) return Error(end.error().message());
  return brand;
}

std::string pipe_path_of(const BrandConfig& brand) { return "\\\\.\\pipe\\" + brand.pipeName; }

std::string service_display_name(const BrandConfig& brand) { return "ZEL TUN Helper [" + brand.logTag + "]"; }

}  // namespace zel
