/*
 * Turns one JSON line into a `Response` by handing it to the shared table reader. Each table entry
 * pairs a key with a lambda that reads a value of that key's type and stores it in the matching
 * field, so a new field needs an entry here as well as a member.
 */
#include "client/response_reader.h"

#include <array>

#include "json/field_table.h"

namespace zel {

namespace {

using ResponseField = json::Field<Response>;

// `ok` is required; the others are present as the command answers them.
constexpr std::array<ResponseField, 8> kFields = {{
    {"ok", [](json::Reader& r, Response& a) { return json::store(a.ok, r.read_bool()); }},
    {"version", [](json::Reader& r, Response& a) { return json::store(a.version, r.read_string()); }},
    {"pid", [](json::Reader& r, Response& a) { return json::store(a.pid, r.read_u32()); }},
    {"removed", [](json::Reader& r, Response& a) { return json::store(a.removed, r.read_u32()); }},
    {"exit_confirmed", [](json::Reader& r, Response& a) { return json::store(a.exit_confirmed, r.read_bool()); }},
    {"error", [](json::Reader& r, Response& a) { return json::store(a.error, r.read_string()); }},
    {"capabilities", [](json::Reader& r, Response& a) { return json::store(a.capabilities, r.read_string_list()); }},
    {"ipv6_guard", [](json::Reader& r, Response& a) { return json::store(a.ipv6_guard, r.read_bool()); }},
}};

}  // namespace

// A failed read reaches the caller as the table reader reports it, with no context added.
Result<Response> parse_response(std::string_view line) { return json::read_record_table(line, "Response", kFields, 1); }

}  // namespace zel
