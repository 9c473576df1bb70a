/*
 * Reads the sidecar in one go and sorts the outcome by system error code, then by UTF-8 validity.
 */
#include "trust/brand_sidecar_win.h"

#include <windows.h>

#include "common/utf8.h"
#include "common/win/file_read_win.h"
#include "common/win/text_win.h"

namespace zel {

SidecarRead read_sidecar(const std::filesystem::path& folder) {
  SidecarRead read;
  read.path = folder / win::to_wide(BRAND_SIDECAR_NAME);
  auto text = win::read_whole_file(read.path);
  if (!text) {
    const auto code = text.error().os_code();
    // `state` still holds its default, absent, so a missing file is reported without an error.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return read;
    read.state = SidecarRead::State::unreadable;
    read.error = std::move(text).error();
    return read;
  }
  // Tested before the next line moves the text out.
  read.state = is_valid_utf8(*text) ? SidecarRead::State::text : SidecarRead::State::not_utf8;
  read.text = std::move(text).value();
  return read;
}

}  // namespace zel
