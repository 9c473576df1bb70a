// Any bytes as the brand sidecar: read or refused with a positioned message,
// never a crash. The sidecar sits beside the program, but whoever can write
// that folder is not necessarily trusted to crash a SYSTEM service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brand/brand_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto brand = zel::parse_brand_sidecar(text);
  // Refused with a position, or as not UTF-8 at all.
  if (!brand && brand.error().message().find(" at line ") == std::string::npos &&
      brand.error().message().find("save the sidecar as UTF-8") == std::string::npos) {
    std::abort();
  }
  if (brand && zel::pipe_path_of(*brand).rfind("\\\\.\\pipe\\", 0) != 0) std::abort();
  return 0;
}
