#include "brand/brand_config.h"

#include <array>

#include "common/utf8.h"
#include "json/reader.h"

namespace zel {

namespace {
constexpr std::array<std::string_view, 4> kFields = {"serviceName", "pipeName", "coreName", "logTag"};
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
}  // namespace

Result<BrandConfig> parse_brand_sidecar(std::string_view text) {
  // Windows PowerShell 5.1 and Notepad write UTF-8 with a byte order mark.
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  if (!is_valid_utf8(text)) {
    const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
    return Error(std::string(utf16 ? "UTF-16 text" : "not UTF-8 text") + ": save the sidecar as UTF-8");
  }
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
  // Bytes that are not UTF-8 (a UTF-16 file) are named by the parser, never
  // taken silently.
  if (sidecar.state != SidecarRead::State::text && sidecar.state != SidecarRead::State::not_utf8) return BrandConfig{};
  return parse_brand_sidecar(sidecar.text);
}

std::string pipe_path_of_name(std::string_view pipe_name) { return "\\\\.\\pipe\\" + std::string(pipe_name); }

std::string pipe_path_of(const BrandConfig& brand) { return pipe_path_of_name(brand.pipeName); }

std::string service_display_name(const BrandConfig& brand) { return "ZEL TUN Helper [" + brand.logTag + "]"; }

}  // namespace zel
