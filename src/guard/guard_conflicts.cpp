/*
 * Judges a census already held in memory and words each finding for the log. The flag and action
 * tests come before the sublayer search, so a filter that fails them costs no search. The provider
 * name is left empty here, and the caller fills it in before conflict_text, which prints an empty
 * one as "no provider".
 */
#include "guard/guard_conflicts.h"

#include <algorithm>

#include "common/utf8.h"
#include "guard/wfp_values.h"

namespace zel {

namespace {

constexpr std::size_t kNameLimit = 80;

// A callout that is terminating, or may be (FWP_ACTION_CALLOUT_UNKNOWN).
bool deciding_callout(std::uint32_t action) {
  // An inspection callout carries the non-terminating flag and is left out, since it gives no
  // verdict.
  return (action & wfp::ACTION_FLAG_CALLOUT) != 0 && (action & wfp::ACTION_FLAG_NON_TERMINATING) == 0;
}

std::string shown(const std::string& name) { return one_line(utf8_lossy(name), kNameLimit); }

}  // namespace

std::vector<GuardConflict> guard_conflicts(const GuardCensus& census) {
  std::vector<GuardConflict> conflicts;
  for (const FilterFact& filter : census.filters) {
    if ((filter.flags & wfp::FILTER_FLAG_DISABLED) != 0 || (filter.flags & wfp::FILTER_FLAG_CLEAR_ACTION_RIGHT) == 0)
      continue;
    const bool callout = deciding_callout(filter.action);
    if (filter.action != wfp::ACTION_PERMIT && !callout) continue;
    const auto sublayer = std::find_if(census.sublayers.begin(), census.sublayers.end(),
                                       [&](const SublayerFact& s) { return s.key == filter.sublayer; });
    std::optional<std::uint16_t> weight;
    if (sublayer != census.sublayers.end()) {
      // With the guard at 0xFFF0, a sublayer at 0xFFF0 or 0xFFFF stays in and one at 0xFFEF is
      // dropped. A filter whose sublayer was not found is kept without a weight, as it cannot be
      // ruled out.
      if (sublayer->weight < GUARD_SUBLAYER_WEIGHT) continue;
      weight = sublayer->weight;
    }
    conflicts.push_back({filter.id, filter.name, {}, weight, callout, filter.provider});
  }
  return conflicts;
}

std::string conflict_text(const GuardConflict& conflict) {
  std::string text = "filter " + std::to_string(conflict.id) + " \"" + shown(conflict.name) + "\" of ";
  text += conflict.provider.empty() ? "no provider" : "provider \"" + shown(conflict.provider) + "\"";
  text += conflict.sublayer_weight ? " (sublayer weight " + std::to_string(*conflict.sublayer_weight) + ")"
                                   : " (sublayer weight unknown)";
  text += conflict.callout ? " hands the decision to a callout and clears the action right"
                           : " permits and clears the action right";
  return text;
}

}  // namespace zel
