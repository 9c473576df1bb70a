// Whether the folders leading to a program can be renamed or replaced by
// anyone but SYSTEM, Administrators and TrustedInstaller. A program that is
// itself locked down is still redirected when a folder above it can be moved
// away and made again by a user: whoever runs it by name must judge every
// folder from the volume's root down to the program's own.
//
// The reading (each folder opened as itself, links not followed) and the
// judgement of what was read are apart, so the judgement can be shown on
// descriptors built in memory.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "trust/security_judgement_win.h"

namespace zel::trust {

// One folder as read: its attributes and its descriptor's owner and DACL
// (both point into `descriptor`; a null DACL is no DACL at all).
struct FolderReading {
  std::filesystem::path path;
  DWORD attributes = 0;
  win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

// The first folder of the chain that is not safe and why: the reason's
// message is the detail, one of
//   "目录是重解析点（链接或挂载点）"
//   "DACL 为空（等于所有人完全控制）"
//   "存在非管理员主体的改名/删除/改权限 ACE (mask=0x{mask})"
//   "上级目录存在非管理员主体的删除子项权限 ACE (mask=0x{mask})"
//   "所有者不是 SYSTEM/Administrators/TrustedInstaller（所有者可随意改写 DACL）"
//   "GetNamedSecurityInfo 失败 rc={rc}" (the folder could not be opened or
//   read; the reason records the call that failed and its error beneath).
struct FolderRefusal {
  std::filesystem::path folder;
  Error reason;
};

// Judges `chain`, root first, each folder the parent of the next: none may
// be a reparse point or have an owner outside the trusted three; no ACE that
// applies to the folder itself (inherit-only ACEs do not) may give anyone
// else DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL or GENERIC_WRITE, and no
// such ACE on its parent FILE_DELETE_CHILD or GENERIC_ALL. Allow ACEs of
// every kind count; deny ACEs are not consulted. Pure.
std::optional<FolderRefusal> judge_folder_chain(std::span<const FolderReading> chain,
                                                const trust::TrustedPrincipals& trusted);

// The folders of `folder`, an absolute path, from its volume's root (for a
// network path, its share) down to itself, each opened as itself: a link is
// read as the link, not followed.
Result<std::vector<FolderReading>, FolderRefusal> read_folder_chain(const std::filesystem::path& folder);

// Both: nothing when every folder from the root down to `folder` is safe.
std::optional<FolderRefusal> check_folder_chain(const std::filesystem::path& folder);

}  // namespace zel::trust
