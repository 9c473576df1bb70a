// Any bytes: the request reader answers, never crashes, and every answer is
// one line of JSON that says ok or carries an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <string>
#include "common/utf8.h"
#include "protocol/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The pipe server refuses invalid UTF-8 before parsing.
  if (!zel::is_valid_utf8(line)) return 0;
  const zel::Response response = zel::handle_request(zel::trim_unicode_whitespace(line), zel::portable_commands());
  const std::string encoded = zel::encode_response(response);
  if (encoded.find('\n') != std::string::npos) std::abort();
  if (!response.ok && !response.error) std::abort();
  // Every reader failure names the place where reading stopped.
  if (response.error && response.error->rfind("bad json: ", 0) == 0 &&
      response.error->find(" at line ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
