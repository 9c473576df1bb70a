// Any log bytes: what reaches the terminal is valid UTF-8 holding no control
// character but tab, line feed and the CR of a CR LF, and no C1 control;
// feeding the bytes in two chunks, wherever the split, shows the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/terminal_text.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string shown = zel::terminal_text(bytes);
  if (!zel::is_valid_utf8(shown)) std::abort();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c == '\r' && (i + 1 == shown.size() || shown[i + 1] != '\n')) std::abort();
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) std::abort();
    if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9F) std::abort();
  }
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  zel::TerminalText text;
  std::string chunked = text.feed(bytes.substr(0, split));
  chunked += text.feed(bytes.substr(split));
  chunked += text.finish();
  if (chunked != shown) std::abort();
  return 0;
}
