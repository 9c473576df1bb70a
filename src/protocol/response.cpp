/*
 * Builds answers and writes them as JSON text by hand, appending to one string. encode_response
 * puts down the fields that are present and passes each string value through append_json_string,
 * so escaping is decided in one place.
 */
#include "protocol/response.h"

namespace zel {

Response error_response(std::string text) {
  Response response;
  response.error = std::move(text);
  return response;
}

Response ok_response() {
  Response response;
  response.ok = true;
  return response;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass the `< 0x20` test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string encode_response(const Response& response) {
  std::string out = response.ok ? "{\"ok\":true" : "{\"ok\":false";
  // Names go out unescaped, so they must be plain literals. The leading comma is right because
  // `ok` is already written.
  auto key = [&out](std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
  };
  auto boolean = [&out](bool value) { out += value ? "true" : "false"; };
  if (response.version) {
    key("version");
    append_json_string(out, *response.version);
  }
  if (response.pid) {
    key("pid");
    out += std::to_string(*response.pid);
  }
  if (response.removed) {
    key("removed");
    out += std::to_string(*response.removed);
  }
  if (response.exit_confirmed) {
    key("exit_confirmed");
    boolean(*response.exit_confirmed);
  }
  if (response.error) {
    key("error");
    append_json_string(out, *response.error);
  }
  // A list that is present but empty is still written, as [].
  if (response.capabilities) {
    key("capabilities");
    out += '[';
    for (std::size_t i = 0; i < response.capabilities->size(); ++i) {
      if (i != 0) out += ',';
      append_json_string(out, (*response.capabilities)[i]);
    }
    out += ']';
  }
  if (response.ipv6_guard) {
    key("ipv6_guard");
    boolean(*response.ipv6_guard);
  }
  out += '}';
  return out;
}

}  // namespace zel
