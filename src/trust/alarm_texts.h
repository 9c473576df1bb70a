// Texts the helper writes and zel-tun-ctl looks for: the helper log's lines
// that tell of a failure, one answer, and the tunnel's address range. One
// place, so that neither side changes one alone.
#pragma once

#include <string_view>

namespace zel::alarm {

// "pipe loop ended: {err}": the service serves no pipe until it restarts it.
inline constexpr std::string_view PIPE_LOOP_ENDED = "pipe loop ended";
// "ipv6-guard: lost pid=…": a guard's filters went and its core was stopped.
inline constexpr std::string_view GUARD_LOST = "ipv6-guard: lost";
// In "ipv6-guard: stop failed pid=…" and a failed start's answer "…; stop
// failed: …": a core that could not be confirmed ended.
inline constexpr std::string_view STOP_FAILED = "stop failed";
// "ipv6-guard: app id differs from the core's image: id={id} image={image}".
inline constexpr std::string_view APP_ID_DIFFERS = "ipv6-guard: app id differs from the core's image";

}  // namespace zel::alarm

namespace zel {

// tun-status's answer for a process the helper holds no record of.
inline constexpr std::string_view CORE_NOT_RUNNING = "guarded core not running";

// The address range the core's tunnel routes through.
inline constexpr std::string_view TUN_RANGE = "198.18.0.0/15";

}  // namespace zel
