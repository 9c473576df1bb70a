// The IPv6 guard: filtering-platform filters that let only the core open
// outbound IPv6 connections to non-local addresses while it runs.
//
// Every object lives in one dynamic filtering-engine session, so closing the
// session (or the end of the process) removes the whole guard. A guard is
// owned by one place at a time and released exactly once.
#pragma once

#include <windows.h>

#include <rpc.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "guard/wfp_api_win.h"
#include "guard/wfp_defs_win.h"

namespace zel {

inline constexpr wchar_t GUARD_DISPLAY_NAME[] = L"ZEL TUN IPv6 guard";

// Local IPv6 destinations every program may still reach: loopback,
// link-local, unique-local, multicast (address in network order, prefix).
inline constexpr std::array<FWP_V6_ADDR_AND_MASK, 4> GUARD_LOCAL_EXCEPTIONS = {{
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfe, 0x80}, 10},
    {{252}, 7},
    {{0xff}, 8},
}};

// The six filters, in the order they are added and verified.
struct GuardFilter {
  enum class Condition { CoreAppId, LocalException, None };
  UINT32 action;
  UINT64 weight;
  Condition condition;
  std::size_t exception;  // index into GUARD_LOCAL_EXCEPTIONS
};
inline constexpr std::array<GuardFilter, 6> GUARD_FILTERS = {{
    {wfp::ACTION_PERMIT, 300, GuardFilter::Condition::CoreAppId, 0},
    {wfp::ACTION_PERMIT, 200, GuardFilter::Condition::LocalException, 0},
    {wfp::ACTION_PERMIT, 200, GuardFilter::Condition::LocalException, 1},
    {wfp::ACTION_PERMIT, 200, GuardFilter::Condition::LocalException, 2},
    {wfp::ACTION_PERMIT, 200, GuardFilter::Condition::LocalException, 3},
    {wfp::ACTION_BLOCK, 100, GuardFilter::Condition::None, 0},
}};

class Ipv6Guard {
 public:
  Ipv6Guard(Ipv6Guard&& other) noexcept;
  Ipv6Guard& operator=(Ipv6Guard&& other) noexcept;
  Ipv6Guard(const Ipv6Guard&) = delete;
  Ipv6Guard& operator=(const Ipv6Guard&) = delete;
  // A guard not released explicitly is released here, the same way.
  ~Ipv6Guard();

  HANDLE engine() const { return engine_; }
  // The functions of the filtering platform this guard was built with.
  const wfp::Api& api() const { return *api_; }

  // Run-time ids of the filters added, in order; six when complete.
  std::vector<UINT64> filter_ids;
  // The core's application id in the permit filter, as text (app_id_text).
  std::string app_id;

 private:
  friend Result<Ipv6Guard> install_guard_with(const std::filesystem::path&, RPC_STATUS (*)(UUID*));
  friend void release_guard(Ipv6Guard guard);
  Ipv6Guard(const wfp::Api& api, HANDLE engine) : api_(&api), engine_(engine) {}
  void release();
  const wfp::Api* api_;
  HANDLE engine_ = nullptr;
};

// An application id as the engine makes it (the lower-case device path of
// the program in UTF-16, with its NUL) as text: "\device\harddiskvolume3\...".
// "?" for a blob that is no such text.
std::string app_id_text(const FWP_BYTE_BLOB& app_id);

// The image name of `process` in the kernel's form ("\device\harddiskvolume3
// \..."), when it is not the application id `guard` permits (compared
// without regard to case); nothing when they match. On Windows the two
// forms are expected to be equal: a difference means the guard permits
// another name than the core's, and the core's own IPv6 is blocked.
// `process` needs PROCESS_QUERY_LIMITED_INFORMATION. An image name that
// cannot be read is reported as "?".
std::optional<std::string> image_differs_from_app_id(const Ipv6Guard& guard, HANDLE process);

// Whether this process may install a guard at all: opens a dynamic session
// and begins a read/write transaction, then closes the session (which
// discards it), changing nothing. The error is the failing step's text; a
// process without administrative rights gets "transaction-begin: WFP
// error=0x00000005" on Windows.
Status probe_guard_rights();

// Installs and verifies a guard for the core at `core_path` and logs
// "ipv6-guard: installed ... filters={ids} app_id={id}", then one
// "ipv6-guard: conflict: {conflict_text}" for each of the first eight
// filters of other programs that can override it (guard_conflicts.h), or
// "ipv6-guard: conflicts not read: {error}". On failure all
// that was built is released already and the error is the failing step's
// text ("{step}: WFP error=0x{code}", "ipv6-guard UUID failed: {status}", or
// a verification text).
Result<Ipv6Guard> install_guard(const std::filesystem::path& core_path);
// The same with another source of the sublayer's GUID (tests).
Result<Ipv6Guard> install_guard_with(const std::filesystem::path& core_path, RPC_STATUS (*create_uuid)(UUID*));

// Checks that the six filters are still there, enabled, with their actions
// and condition counts. A failed engine call keeps the engine's code in the
// error (`Error::os_code`).
Status verify_guard(const Ipv6Guard& guard);

// Whether a failed verification says nothing about the filters: the engine
// is busy (its lock stayed taken past the session's wait, it is too busy,
// the call was cancelled) or short of resources. A missing or changed
// filter is never inconclusive, nor is an engine that stopped or restarted
// (server unavailable, endpoint not registered, call failed, communication
// failure, session aborted): its dynamic sessions' filters are gone.
bool verify_inconclusive(const Error& error);

// Closes the guard's session (which removes its objects) and logs it.
void release_guard(Ipv6Guard guard);

}  // namespace zel
