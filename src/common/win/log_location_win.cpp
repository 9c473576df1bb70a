/*
 * Builds the log folder path from the environment and a UTF-8 tag, without creating or checking
 * the folder.
 */
#include "common/win/log_location_win.h"

#include "common/win/environment_win.h"
#include "common/win/text_win.h"

namespace zel::win {

std::filesystem::path log_folder(std::string_view log_tag) {
  const std::filesystem::path base(unicode_env(L"ProgramData").value_or(L"C:\\ProgramData"));
  return base / std::filesystem::path(to_wide(log_tag));
}

}  // namespace zel::win
