// Answers as they go over the pipe, byte for byte, for the tests that check
// the wire (one place, so that a change of version or capability is one
// edit here and a deliberate one).
#pragma once

namespace zel::testing {

// The helper's answer to {"cmd":"ping"}, without its line feed.
inline constexpr const char* PONG = R"({"ok":true,"version":"0.1.0","capabilities":["tun-ipv6-guard-v1"]})";

}  // namespace zel::testing
