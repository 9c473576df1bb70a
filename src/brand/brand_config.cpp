#include "brand/brand_config.h"

#include <array>

#include "json/reader.h"

namespace zel {

namespace {
constexpr std::array<std::string_view, 4> kFields = {"serviceName", "pipeName", "coreName", "logTag"};
}  // namespace

Result<BrandConfig> parse_brand_sidecar(std::string_view text) {
  BrandConfig brand;
  std::string* slots[] = {&brand.serviceName, &brand.pipeName, &brand.coreName, &brand.logTag};
  auto read_field = [&slots](json::Reader& reader, std::size_t field) {
    return json::store(*slots[field], reader.read_string());
  };
  auto nothing_required = [](std::uint64_t) -> std::optional<std::string> { return std::nullopt; };
  if (auto read = json::read_document(text, {"BrandConfig", kFields, 0}, read_field, nothing_required); !read) {
    return std::move(read).error();
  }
  return brand;
}

Result<BrandConfig> brand_of(const SidecarRead& sidecar) {
  if (sidecar.state != SidecarRead::State::text) return BrandConfig{};
  return parse_brand_sidecar(sidecar.text);
}

std::string pipe_path_of_name(std::string_view pipe_name) { return "\\\\.\\pipe\\" + std::string(pipe_name); }

std::string pipe_path_of(const BrandConfig& brand) { return pipe_path_of_name(brand.pipeName); }

std::string service_display_name(const BrandConfig& brand) { return "ZEL TUN Helper [" + brand.logTag + "]"; }

}  // namespace zel
