// Any bytes as the brand sidecar: read or refused with a positioned message,
// never a crash. The sidecar sits beside the program, but whoever can write
// that folder is not necessarily trusted to crash a SYSTEM service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brand/brand_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto brand = zel::parse_brand_sidecar(text);
  // Refused with a position, as not UTF-8 at all, or for a log tag or core
  // name that is not one plain name.
  if (!brand) {
    const std::string& message = brand.error().message();
    const bool named = message.rfind("logTag ", 0) == 0 || message.rfind("coreName ", 0) == 0;
    if (message.find(" at line ") == std::string::npos &&
        message.find("save the sidecar as UTF-8") == std::string::npos && !named) {
      std::abort();
    }
    return 0;
  }
  if (zel::pipe_path_of(*brand).rfind("\\\\.\\pipe\\", 0) != 0) std::abort();
  // What is taken names one entry: never a path.
  for (const std::string* name : {&brand->logTag, &brand->coreName}) {
    if (name->empty() || name->find_first_of("\\/:") != std::string::npos) std::abort();
  }
  return 0;
}
