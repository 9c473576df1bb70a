/*
 * Turns a sidecar's read state into a fixed word; a value outside the four enumerators also gives
 * "unreadable".
 */
#include "trust/brand_sidecar.h"

namespace zel {

std::string_view sidecar_state_name(SidecarRead::State state) {
  switch (state) {
    case SidecarRead::State::absent: return "absent";
    case SidecarRead::State::unreadable: return "unreadable";
    case SidecarRead::State::not_utf8: return "not UTF-8";
    case SidecarRead::State::text: return "read";
  }
  return "unreadable";
}

}  // namespace zel
