#include "brand/brand_config.h"

#include <array>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "json/reader.h"

namespace zel {

namespace {
constexpr std::array<std::string_view, 4> kFields = {"serviceName", "pipeName", "coreName", "logTag"};
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The helper puts logTag under ProgramData and coreName beside itself, as
// SYSTEM: each must name one entry there, never reach elsewhere. Not empty,
// no path separator, drive or stream colon, wildcard, quote or control
// character, and no dot or space at its end (Windows drops those, so "..."
// or "x." would name the folder above or another entry).
std::optional<std::string> plain_name_problem(std::string_view name) {
  if (name.empty()) return "is empty";
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
      return "is not one plain name (no path, colon, wildcard or control character)";
    }
  }
  if (name.back() == '.' || name.back() == ' ') return "is not one plain name (it ends with a dot or a space)";
  return std::nullopt;
}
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
  for (const auto& [field, value] : {std::pair{"logTag", &brand.logTag}, std::pair{"coreName", &brand.coreName}}) {
    if (auto problem = plain_name_problem(*value)) return Error(std::string(field) + " " + *problem + ": " + *value);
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
