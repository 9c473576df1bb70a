/*
 * Turns a JSON request line into a Request through a table that ties each key to a captureless
 * lambda, which reads the value in its type and stores it in one member.
 */
#include "control/request.h"

#include <array>

#include "json/field_table.h"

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

// The 1 is the count of required fields, `cmd` alone, so `cmd` must stay the first entry of
// kFields.
Result<Request> parse_request(std::string_view line) { return json::read_record_table(line, "Request", kFields, 1); }

}  // namespace zel
