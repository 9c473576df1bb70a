// Documented filtering-platform values the guard uses, as plain integers,
// for the portable code that judges what the engine holds.
#pragma once

#include <cstdint>

namespace zel::wfp {

inline constexpr std::uint32_t FILTER_FLAG_CLEAR_ACTION_RIGHT = 0x00000008;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
inline constexpr std::uint32_t FILTER_FLAG_DISABLED = 0x00000020;            // FWPM_FILTER_FLAG_DISABLED
inline constexpr std::uint32_t ACTION_BLOCK = 0x00001001;                    // FWP_ACTION_BLOCK
inline constexpr std::uint32_t ACTION_PERMIT = 0x00001002;                   // FWP_ACTION_PERMIT
inline constexpr std::uint32_t ACTION_FLAG_NON_TERMINATING = 0x00002000;     // FWP_ACTION_FLAG_NON_TERMINATING
inline constexpr std::uint32_t ACTION_FLAG_CALLOUT = 0x00004000;             // FWP_ACTION_FLAG_CALLOUT

}  // namespace zel::wfp
