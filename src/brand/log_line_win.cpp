/*
 * Writes a message to the log that the loaded brand's logTag names.
 */
#include "brand/log_line_win.h"

#include "brand/brand_config_win.h"
#include "rolling_log/helper_log_win.h"

namespace zel {

void log_line(std::string_view message) { log_line_in(brand_config().logTag, message); }

}  // namespace zel
