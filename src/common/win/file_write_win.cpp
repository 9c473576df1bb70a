/*
 * Writes a buffer piece by piece until nothing is left, counting progress as it goes.
 */
#include "common/win/file_write_win.h"

#include <algorithm>

#include "common/win/os_error_win.h"

namespace zel::win {

Status write_all(HANDLE file, std::string_view bytes, std::uint64_t* written) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so a 3 GiB buffer needs at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, bytes.data(), chunk, &n, nullptr)) return last_error("WriteFile");
    // Without this check a call that succeeds but writes nothing would repeat forever.
    if (n == 0) return Error("failed to write whole buffer");
    if (written != nullptr) *written += n;
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace zel::win
