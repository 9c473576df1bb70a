// Any list of strings (NUL-separated in the input) passes or fails with one
// of the gate's reasons, and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "core/launch_args.h"

namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// True for the reason texts the fuzzer accepts: fixed reasons must match whole, while those that
// go on to quote something match by prefix. A reason reworded or added in the gate has to be
// changed here too, or the first input that reaches it aborts.
bool is_known_reason(const std::string& reason) {
  if (reason == "empty argument value" || reason == "argument contains control characters" ||
      reason == "argument contains characters that the ANSI code page turns into punctuation" ||
      reason == "tarn-start requires --tun_mode") {
    return true;
  }
  if (starts_with(reason, "disallowed argument: ") || starts_with(reason, "missing value for --") ||
      starts_with(reason, "--data_path must be under C:\\Users\\: ") ||
      starts_with(reason, "--res_path must be a local path: ")) {
    return true;
  }
  for (std::string_view option : {"--control_port", "--smart_port", "--tun_mtu"}) {
    if (starts_with(reason, std::string(option) + " not a number: ")) return true;
  }
  // Narrower than the list above: "--tun_mtu out of range: " is not a known reason and would
  // abort.
  for (std::string_view option : {"--control_port", "--smart_port"}) {
    if (starts_with(reason, std::string(option) + " out of range: ")) return true;
  }
  return false;
}

// Best-fit characters of code page 1252, a few of each kind.
const zel::BestFitTable kCodePage1252{
    {U'\uFF02', "\""}, {U'\uFF3C', "\\"}, {U'\uFF0F', "/"}, {U'\uFF0E', "."},
    {U'\u3000', " "},  {U'\u0141', "L"},  {U'\uFF11', "1"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Arguments arrive as JSON strings, so they are valid UTF-8.
  if (!zel::is_valid_utf8(input)) return 0;
  std::vector<std::string> args;
  std::size_t start = 0;
  // Runs one step past the last byte, so that the final piece is closed without a NUL after it;
  // the size test comes first and keeps input[i] in range.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      // An empty piece counts only when a NUL ends it: "a\0\0b" gives "a", "", "b", but "a\0"
      // gives just "a", and empty input gives no arguments.
      if (i > start || i < input.size()) args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  const zel::Status status = zel::validate_launch_args(args, kCodePage1252);
  if (status.ok()) {
    bool tun_mode = false;
    // Compares the whole argument, so a list holding only "--tun_mode=1" must not pass.
    for (const std::string& arg : args) tun_mode = tun_mode || arg == "--tun_mode";
    if (!tun_mode) std::abort();
  } else if (!is_known_reason(status.error().message())) {
    std::abort();
  }
  return 0;
}
