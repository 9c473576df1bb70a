// The control response and its exact wire form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

inline constexpr std::string_view HELPER_VERSION = "0.1.0";
// Promises the client may rely on; "tun-ipv6-guard-v1" is the IPv6 guard.
inline constexpr std::string_view CAPABILITIES[] = {"tun-ipv6-guard-v1"};

struct Response {
  bool ok = false;
  std::optional<std::string> version;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> removed;
  std::optional<bool> exit_confirmed;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<bool> ipv6_guard;
};

// `ok` false with `error` = text, every other field absent.
Response error_response(std::string text);

// `ok` true, every other field absent: the start of every success answer.
Response ok_response();

// One line of JSON without the line terminator: present fields only, in the
// fixed order ok, version, pid, removed, exit_confirmed, error, capabilities,
// ipv6_guard; no spaces; non-ASCII text as raw UTF-8.
std::string encode_response(const Response& response);

// Appends `text` as a JSON string literal with the minimal escaping above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zel
