#include "logging/log_line_win.h"

#include "brand/brand_config_win.h"
#include "rolling_log/helper_log_win.h"

namespace zel {

void log_line(std::string_view message) noexcept {
  try {
    log_line_in(brand_config().logTag, message);
  } catch (...) {  // the brand's first load; it falls back to defaults itself
  }
}

}  // namespace zel
