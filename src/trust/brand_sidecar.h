// The brand sidecar as read from one folder: read once, and handed to
// whoever needs it (the helper's brand, the client's pipe and log folder,
// doctor's core location, report's section), so that a file changed or
// made unreadable between two reads cannot give one run two brands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zel {

inline constexpr std::string_view BRAND_SIDECAR_NAME = "zel-tun-helper.brand.json";

struct SidecarRead {
  enum class State { absent, unreadable, not_utf8, text };
  std::filesystem::path path;
  State state = State::absent;
  std::string text;            // the bytes when `state` is text or not_utf8
  std::optional<Error> error;  // why it could not be read, when unreadable
};

// "absent", "unreadable", "not UTF-8" or "read".
std::string_view sidecar_state_name(SidecarRead::State state);

}  // namespace zel
