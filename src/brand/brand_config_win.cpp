#include "brand/brand_config_win.h"

#include <windows.h>

#include "common/win/module_path_win.h"
#include "common/win/text_win.h"
#include "rolling_log/helper_log_win.h"
#include "trust/brand_sidecar_win.h"

namespace zel {

BrandConfig load_brand_config_from(const std::filesystem::path& folder) {
  const SidecarRead sidecar = read_sidecar(folder);
  auto parsed = brand_of(sidecar);
  if (!parsed) {
    // The brand is not settled yet, so log_line() cannot be used here.
    log_line_in(DEFAULT_LOG_TAG, "brand sidecar 解析失败(" + win::to_utf8(sidecar.path.native()) +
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
