#include "brand/brand_config_win.h"

#include <windows.h>

#include "common/win/file_read_win.h"
#include "common/win/module_path_win.h"
#include "common/win/text_win.h"
#include "rolling_log/helper_log_win.h"

namespace zel {

std::optional<std::string> read_brand_sidecar(const std::filesystem::path& folder) {
  auto text = win::read_whole_file(folder / win::to_wide(BRAND_SIDECAR_NAME));
  if (!text) return std::nullopt;
  return std::move(text).value();
}

BrandConfig load_brand_config_from(const std::filesystem::path& folder) {
  const auto text = read_brand_sidecar(folder);
  if (!text) return {};
  auto parsed = parse_brand_sidecar(*text);
  if (!parsed) {
    // The brand is not settled yet, so log_line() cannot be used here.
    const std::filesystem::path sidecar = folder / win::to_wide(BRAND_SIDECAR_NAME);
    log_line_in(DEFAULT_LOG_TAG, "brand sidecar 解析失败(" + win::to_utf8(sidecar.native()) +
                                     "): " + parsed.error().message() + "；回退 nimbrook 缺省");
    return {};
  }
  return std::move(parsed).value();
}

namespace {
BrandConfig load_brand_config() {
  auto exe = win::executable_path();
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return {};
  return load_brand_config_from(exe->parent_path());
}
}  // namespace

const BrandConfig& brand_config() {
  // Initialised once; concurrent first callers wait for the load. Never
  // destroyed: threads that outlive main() still read it.
  static const BrandConfig& brand = *new BrandConfig(load_brand_config());
  return brand;
}

std::string pipe_path() { return pipe_path_of(brand_config()); }

}  // namespace zel
