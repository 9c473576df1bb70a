/*
 * Converts requests between JSON text and the Request struct. Parsing follows a field table whose
 * order is also that of the positional array form, so reordering entries changes what such input
 * means. Encoding writes the object form by hand, so a field added to the table needs its own step
 * there.
 */
#include "protocol/request.h"

#include <array>
#include <string>

#include "json/field_table.h"
#include "protocol/response.h"

namespace zel {

namespace {

using RequestField = json::Field<Request>;

// `cmd` is required; the array form holds at least it.
constexpr std::array<RequestField, 6> kFields = {{
    {"cmd", [](json::Reader& r, Request& q) { return json::store(q.cmd, r.read_string()); }},
    {"args", [](json::Reader& r, Request& q) { return json::store(q.args, r.read_string_list()); }},
    {"pid", [](json::Reader& r, Request& q) { return json::store(q.pid, r.read_optional_u32()); }},
    {"dest", [](json::Reader& r, Request& q) { return json::store(q.dest, r.read_optional_string()); }},
    {"mask", [](json::Reader& r, Request& q) { return json::store(q.mask, r.read_optional_string()); }},
    {"gateway", [](json::Reader& r, Request& q) { return json::store(q.gateway, r.read_optional_string()); }},
}};

}  // namespace

// The 1 is the fewest elements the array form may hold: ["ping"] is enough, [] is refused.
Result<Request> parse_request(std::string_view line) { return json::read_record_table(line, "Request", kFields, 1); }

std::string encode_request(const Request& request) {
  std::string out = "{\"cmd\":";
  append_json_string(out, request.cmd);
  // The leading comma is right for each key because cmd has already been written.
  auto key = [&out](std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
  };
  if (!request.args.empty()) {
    key("args");
    out += '[';
    for (std::size_t i = 0; i < request.args.size(); ++i) {
      if (i != 0) out += ',';
      append_json_string(out, request.args[i]);
    }
    out += ']';
  }
  if (request.pid) {
    key("pid");
    out += std::to_string(*request.pid);
  }
  // A present but empty string is still written; only an absent value is skipped.
  auto text = [&key, &out](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    key(name);
    append_json_string(out, *value);
  };
  text("dest", request.dest);
  text("mask", request.mask);
  text("gateway", request.gateway);
  out += '}';
  return out;
}

// With cmd "x" and pid 7 this gives {"cmd":"x","pid":7}.
std::string encode_request(std::string_view cmd, std::optional<std::uint32_t> pid) {
  Request request;
  request.cmd = std::string(cmd);
  request.pid = pid;
  return encode_request(request);
}

}  // namespace zel
