/*
 * Decides by text alone which routes may be deleted, and picks such routes out of a route listing.
 * Validation of a request and reading of a listing share the same destination and gateway checks,
 * so a route that one accepts the other accepts too. Nothing is normalized: accepted texts are
 * passed on as they were written.
 */
#include "routes/route_rules.h"

#include "common/utf8.h"
#include "trust/alarm_texts.h"

namespace zel {

namespace {

// "+7" and "007" pass; "", "+" and "256" do not.
bool is_u8_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  unsigned value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 2559 and a long run of digits cannot
    // overflow it.
    if (value > 255) return false;
  }
  return true;
}

bool is_split_default_dest(std::string_view dest) { return dest == "0.0.0.0" || dest == "128.0.0.0"; }

}  // namespace

bool is_tun_gateway(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one past the last character so that the end closes the final piece; "198.18.0.1."
  // therefore gives five pieces and is refused.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() != 4) return false;
  for (std::string_view piece : pieces) {
    if (!is_u8_piece(piece)) return false;
  }
  // Compared as text, so "+198" fails here although it passed as a number.
  return pieces[0] == "198" && (pieces[1] == "18" || pieces[1] == "19");
}

Status validate_split_default(std::string_view dest, std::string_view mask, std::string_view gateway) {
  if (!is_split_default_dest(dest)) return Error("dest must be 0.0.0.0 or 128.0.0.0, got '" + std::string(dest) + "'");
  if (mask != "128.0.0.0") return Error("mask must be 128.0.0.0, got '" + std::string(mask) + "'");
  if (!is_tun_gateway(gateway)) {
    return Error("gateway not in TUN range " + std::string(TUN_RANGE) + ": '" + std::string(gateway) + "'");
  }
  return {};
}

std::vector<RouteCandidate> parse_route_print(std::string_view listing) {
  // The lines and fields below are views into this text, so candidates copy what they keep.
  const std::string text = utf8_lossy(listing);
  std::vector<RouteCandidate> candidates;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split_unicode_whitespace(line);
    // The gateway is the third column; a fourth must exist but is not read.
    if (fields.size() < 4) continue;
    if (is_split_default_dest(fields[0]) && fields[1] == "128.0.0.0" && is_tun_gateway(fields[2])) {
      candidates.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
    }
  }
  return candidates;
}

std::string route_delete_failure(std::int32_t exit_code, std::string_view stderr_bytes) {
  const std::string text = utf8_lossy(stderr_bytes);
  // Another program's words: one line, bounded, whatever it wrote.
  return "route delete failed (status Some(" + std::to_string(exit_code) +
         ")): " + one_line(trim_unicode_whitespace(text));
}

}  // namespace zel
