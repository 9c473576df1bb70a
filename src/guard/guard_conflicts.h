// Which filters of other programs can let IPv6 connections past the guard.
//
// The engine asks every sublayer of a layer, highest weight first, and each
// gives the action of its own best matching filter. A block from a lower
// sublayer overrides a permit from a higher one, unless that permit cleared
// the action right (a "hard" permit, FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT):
// then nothing below may block. So a hard permit, or a callout that may
// permit with the right cleared, in a sublayer weighted at least as the
// guard's lets out whatever it matches, whatever the guard blocks. Sublayers
// of equal weight have no defined order, so they count as above.
//
// Pure: guard/filter_census_win.h reads the engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel {

// The weight of the guard's own sublayer.
inline constexpr std::uint16_t GUARD_SUBLAYER_WEIGHT = 0xFFF0;

using WfpKey = std::array<std::uint8_t, 16>;  // a GUID's bytes, as stored

struct SublayerFact {
  WfpKey key{};
  std::uint16_t weight = 0;
};

// A filter at the IPv6 connect layer.
struct FilterFact {
  std::uint64_t id = 0;
  std::string name;                // its display name (UTF-8, as another program set it)
  std::optional<WfpKey> provider;  // its provider's key; nothing: no provider
  WfpKey sublayer{};
  std::uint32_t action = 0;  // FWP_ACTION_*
  std::uint32_t flags = 0;   // FWPM_FILTER_FLAG_*
};

struct GuardCensus {
  std::vector<SublayerFact> sublayers;
  std::vector<FilterFact> filters;
};

struct GuardConflict {
  std::uint64_t id = 0;
  std::string name;
  std::string provider;                          // its provider's display name, or key when unnamed; empty: no provider
  std::optional<std::uint16_t> sublayer_weight;  // nothing: a sublayer the census did not list
  bool callout = false;                          // a callout decides, and may permit
  std::optional<WfpKey> provider_key;            // whose name `provider` is to be
};

// The filters of `census` that can override the guard's block, in census
// order, their providers not yet named. The guard's own filters never clear
// the action right.
std::vector<GuardConflict> guard_conflicts(const GuardCensus& census);

// One conflict on one line, names cut to 80 bytes with control characters
// escaped: `filter {id} "{name}" of provider "{provider}" (sublayer weight
// {w}) permits and clears the action right`; "of no provider", "sublayer
// weight unknown", and "hands the decision to a callout" where they apply.
std::string conflict_text(const GuardConflict& conflict);

}  // namespace zel
