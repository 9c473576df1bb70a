#include "core/launch_args.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/utf8.h"

namespace zel {

namespace {

enum class Rule { Port, Number, DataPath, LocalPath, Plain };

struct ValueOption {
  std::string_view name;
  Rule rule;
};

constexpr std::string_view kFlags[] = {"--tun_mode", "--auto_routes"};
constexpr ValueOption kValueOptions[] = {
    {"--control_port", Rule::Port},  {"--smart_port", Rule::Port},     {"--data_path", Rule::DataPath},
    {"--res_path", Rule::LocalPath}, {"--tun_interface", Rule::Plain}, {"--tun_adapter", Rule::Plain},
    {"--tun_mtu", Rule::Number},
};

// Unicode general category Cc: U+0000..U+001F and U+007F..U+009F (the latter
// encoded as C2 80..C2 9F).
bool has_control_character(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// A look-alike that the ANSI code page turns into ASCII punctuation would let
// a value forge quotes, separators or ".." in the core's ANSI command line.
// Look-alikes of letters and digits forge nothing and stay usable.
bool has_best_fit_punctuation(std::string_view value, const BestFit& best_fit) {
  for (char32_t c : utf8_code_points(value)) {
    if (c < 0x80) continue;
    const std::optional<std::string> form = best_fit(c);
    if (!form) continue;
    for (char byte : *form) {
      const auto b = static_cast<unsigned char>(byte);
      const bool alphanumeric = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
      if (b < 0x80 && !alphanumeric) return true;
    }
  }
  return false;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (the digit also as a superscript
// ¹²³), with or without an extension or trailing blanks, any case: the file
// system hands such a component to the device.
bool is_dos_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3) return false;
  std::string upper(stem.substr(0, 3));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string_view rest = stem.substr(3);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return rest.empty();
  if (upper != "COM" && upper != "LPT") return false;
  return (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') || rest == "\xC2\xB9" || rest == "\xC2\xB2" ||
         rest == "\xC2\xB3";
}

// Only two forms reach the local file system as written: a drive path ("C:\"
// or "C:/") and a relative path that starts with neither a separator nor
// white space and holds no ':'. Everything else (UNC and "\\?\", "\??\" and
// "\\.\" forms, a root of the current drive, a leading blank that Win32
// strips) could name a host or a device the client picks; so does a device
// name as any component.
bool is_local_path(std::string_view value) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string_view rest = value;
  if (value.size() >= 3 && letter(value[0]) && value[1] == ':' && is_separator(value[2])) {
    rest = value.substr(3);
  } else if (is_separator(value.front()) || trim_unicode_whitespace(value).data() != value.data()) {
    return false;
  }
  if (rest.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      if (is_dos_device_name(rest.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

// An optional single '+', then one or more ASCII digits, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_under_users(std::string_view value) {
  constexpr std::string_view kPrefix = "c:\\users\\";
  if (value.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  // No ".." component, with both separators.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '\\' || value[i] == '/') {
      if (value.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// The value rules every caller of the core relies on: common rules, then the
// option's own.
Status check_value(const ValueOption& option, const std::string& value) {
  if (value.empty()) return Error("empty argument value");
  if (has_control_character(value)) return Error("argument contains control characters");
  const std::string name(option.name);
  switch (option.rule) {
    case Rule::Port: {
      auto port = parse_u32(value);
      if (!port) return Error(name + " not a number: " + value);
      if (*port == 0 || *port > 65535) return Error(name + " out of range: " + value);
      return {};
    }
    case Rule::Number:
      if (!parse_u32(value)) return Error(name + " not a number: " + value);
      return {};
    case Rule::DataPath:
      if (!is_under_users(value)) return Error("--data_path must be under C:\\Users\\: " + value);
      return {};
    case Rule::LocalPath:
    case Rule::Plain: return {};
  }
  return {};
}

// What the core, run as SYSTEM, would read otherwise than the helper judged:
// a look-alike its code page turns into punctuation, a path that leaves the
// local file system.
Status check_reading(const ValueOption& option, const std::string& value, const BestFit& best_fit) {
  if (has_best_fit_punctuation(value, best_fit)) {
    return Error("argument contains characters that the ANSI code page turns into punctuation");
  }
  if (option.rule == Rule::LocalPath && !is_local_path(value)) {
    return Error(std::string(option.name) + " must be a local path: " + value);
  }
  return {};
}

const ValueOption* value_option(std::string_view arg) {
  for (const ValueOption& candidate : kValueOptions) {
    if (arg == candidate.name) return &candidate;
  }
  return nullptr;
}

}  // namespace

Status validate_launch_args(std::span<const std::string> args, const BestFit& best_fit) {
  bool tun_mode = false;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    bool is_flag = false;
    for (std::string_view flag : kFlags) is_flag = is_flag || arg == flag;
    if (is_flag) {
      tun_mode = tun_mode || arg == "--tun_mode";
      i += 1;
      continue;
    }
    const ValueOption* option = value_option(arg);
    if (option == nullptr) return Error("disallowed argument: " + arg);
    // The next element is the value, whatever it looks like.
    if (i + 1 >= args.size()) return Error("missing value for " + arg);
    if (auto valid = check_value(*option, args[i + 1]); !valid) return valid;
    i += 2;
  }
  if (!tun_mode) return Error("tarn-start requires --tun_mode");
  // A list the rules above accept; only now is each value judged as the
  // core will read it, so every list they refuse keeps its reason.
  for (std::size_t i = 0; i < args.size();) {
    const ValueOption* option = value_option(args[i]);
    if (option == nullptr) {
      i += 1;
      continue;
    }
    if (auto read = check_reading(*option, args[i + 1], best_fit); !read) return read;
    i += 2;
  }
  return {};
}

std::vector<std::string> data_paths(std::span<const std::string> args) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size();) {
    const ValueOption* option = value_option(args[i]);
    if (option == nullptr || i + 1 >= args.size()) {
      i += 1;
      continue;
    }
    if (option->rule == Rule::DataPath) paths.push_back(args[i + 1]);
    i += 2;
  }
  return paths;
}

}  // namespace zel
