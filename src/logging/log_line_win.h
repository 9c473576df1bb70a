// The helper log of this process's brand: {ProgramData}\{logTag}\tun-helper.log.
#pragma once

#include <string_view>

namespace zel {

// Appends "[unix_ms={ms}] {message}\n". Settles the brand first (which may
// load it), outside the log's lock. Never fails the caller, nor throws.
void log_line(std::string_view message) noexcept;

}  // namespace zel
