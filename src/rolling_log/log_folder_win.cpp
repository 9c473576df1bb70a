#include "rolling_log/log_folder_win.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "common/hex_text.h"
#include "common/win/dll_search_win.h"
#include "common/win/environment_win.h"
#include "common/win/file_id_win.h"
#include "common/win/handle_win.h"
#include "common/win/held_file_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "rolling_log/log_clock_win.h"
#include "rolling_log/rolling_file_win.h"
#include "trust/development_switch_win.h"
#include "trust/log_folder_trust_win.h"

namespace zel {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders need backup semantics to be opened at all; never through a link.
constexpr DWORD kNoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

std::string text(const std::filesystem::path& path) { return win::to_utf8(path.native()); }

// The attributes of what the handle is, not of what a link there points to.
Result<DWORD> handle_attributes(HANDLE handle) {
  auto read = win::handle_attributes(handle);
  if (!read) return std::move(read).error();
  return read->attributes;
}

Result<win::UniqueLocal<PSECURITY_DESCRIPTOR>> log_folder_descriptor() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(LOG_FOLDER_DACL, SDDL_REVISION_1, &descriptor, nullptr)) {
    return win::last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  return win::UniqueLocal<PSECURITY_DESCRIPTOR>(descriptor);
}

Status create_secured(const std::filesystem::path& folder) {
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_folders(folder.parent_path()); !parent) return parent;
  }
  auto descriptor = log_folder_descriptor();
  if (!descriptor) return std::move(descriptor).error();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  if (!CreateDirectoryW(folder.c_str(), &attributes)) return win::last_error("CreateDirectoryW");
  return {};
}

// Deletes the name `folder` itself, opened without following links, provided
// the handle reads as `expected` (a link, or a plain file): where a system
// follows a link even so, its target is left alone, and only that name ever
// goes, never anything it might lead to.
enum class InTheWay { Link, PlainFile };
Status remove_in_the_way(const std::filesystem::path& folder, InTheWay expected) {
  win::UniqueFile name(CreateFileW(folder.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr));
  if (!name) return win::last_error("CreateFileW");
  auto attributes = handle_attributes(name.get());
  if (!attributes) return std::move(attributes).error();
  if (expected == InTheWay::Link && (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return Error("the link cannot be opened without following it");
  }
  if (expected == InTheWay::PlainFile &&
      (*attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Error("not a plain file any more");
  }
  return win::delete_held(name.get());
}

Status apply_log_folder_security(HANDLE folder) {
  auto trusted = trust::TrustedPrincipals::build();
  if (!trusted) return std::move(trusted).error();
  auto descriptor = log_folder_descriptor();
  if (!descriptor) return std::move(descriptor).error();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted))
    return win::last_error("GetSecurityDescriptorDacl");
  const DWORD rc =
      SetSecurityInfo(folder, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      trusted->administrators(), nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return win::os_error(rc, "SetSecurityInfo");
  return {};
}

// Unknown counts as elevated: the safe answer.
bool process_is_elevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return true;
  win::UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return true;
  return elevation.TokenIsElevated != 0;
}

// A handle opened without following links must still hold a real folder:
// a link or file put in its place meanwhile is never judged or changed.
Status still_a_folder(HANDLE handle, const std::filesystem::path& folder) {
  auto attributes = handle_attributes(handle);
  if (!attributes) return std::move(attributes).error();
  if ((*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error("log-folder: " + text(folder) + " changed while it was checked");
  }
  return {};
}

// A folder someone else made keeps whatever was put inside and any handle
// opened while it was theirs (one with WRITE_DAC could undo a re-secure
// later): it is never adopted. Renamed aside in the same parent, through the
// handle it was judged by, and a fresh folder takes its place.
Result<std::optional<std::string>> move_aside(win::UniqueFile handle, const std::filesystem::path& folder,
                                              const std::string& reason) {
  std::filesystem::path aside;
  Status renamed = Error("no attempt");
  // A name nobody can take in advance; one taken all the same is passed over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto name = aside_name(folder, unix_ms_now());
    if (!name) return std::move(name).error().prefixed("log-folder: cannot move aside " + text(folder) + ": ");
    aside = std::move(*name);
    renamed = win::rename_held(handle.get(), aside, win::Replace::never);
    const auto code = renamed ? std::nullopt : renamed.error().os_code();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) break;
  }
  if (!renamed) {
    return std::move(renamed).error().prefixed("log-folder: cannot move aside " + text(folder) + " (" + reason + "): ");
  }
  handle.reset();
  if (auto created = create_secured(folder); !created) return std::move(created).error();
  return std::optional<std::string>("log-folder: moved aside " + text(folder) + " to " + text(aside) + " (" + reason +
                                    ")");
}

// Re-secures the folder `handle` holds (with WRITE_DAC and WRITE_OWNER
// unless `cannot_change` says why not).
Result<std::optional<std::string>> re_secure(HANDLE handle, const std::filesystem::path& folder,
                                             const std::string& reason, std::optional<Error> cannot_change,
                                             bool elevated) {
  const Status changed = cannot_change ? Status(std::move(*cannot_change)) : apply_log_folder_security(handle);
  if (changed) return std::optional<std::string>("log-folder: re-secured " + text(folder) + " (" + reason + ")");
  const std::string failure =
      "log-folder: cannot re-secure " + text(folder) + " (" + reason + "): " + changed.error().message();
  // With administrative rights, writing in a folder that others control
  // would hand them those rights; without, it gives them nothing new.
  if (elevated) return Error(failure);
  return std::optional<std::string>(failure + "; writing as before");
}

// A real folder at the path: opened once without following links, with the
// rights its step may need (DELETE to move it aside, WRITE_DAC and
// WRITE_OWNER to re-secure it), read, judged and dealt with through that one
// handle, so it cannot be swapped for a link in between. DELETE is also
// granted through the parent's FILE_DELETE_CHILD, which the folder's own
// DACL cannot take away.
Result<std::optional<std::string>> secure_existing(const std::filesystem::path& folder) {
  const bool development = helper_development_mode();
  const bool elevated = process_is_elevated();
  const bool moves = untrusted_folder_step(development, elevated) == LogFolderStep::move_aside;
  const DWORD change = moves ? DELETE : WRITE_DAC | WRITE_OWNER;
  win::UniqueFile handle(CreateFileW(folder.c_str(), change | READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                     OPEN_EXISTING, kNoFollow, nullptr));
  const auto open_failed = [&](DWORD code) {
    Error failed = win::os_error(code, "CreateFileW");
    return moves ? std::move(failed).prefixed("log-folder: cannot open " + text(folder) + ": ") : failed;
  };
  // Denied: moving needs no descriptor (one the helper may not read is
  // reason enough), a re-secure that cannot happen is told as such.
  bool descriptor_denied = false;
  std::optional<Error> cannot_change;
  if (!handle) {
    const DWORD code = GetLastError();
    if (code != ERROR_ACCESS_DENIED) return open_failed(code);
    const DWORD fallback = moves ? DELETE | FILE_READ_ATTRIBUTES : READ_CONTROL | FILE_READ_ATTRIBUTES;
    if (moves) {
      descriptor_denied = true;
    } else {
      cannot_change = win::os_error(code, "CreateFileW");
    }
    handle.reset(CreateFileW(folder.c_str(), fallback, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr));
    if (!handle) return open_failed(GetLastError());
  }
  if (auto real = still_a_folder(handle.get(), folder); !real) return std::move(real).error();
  auto reading = read_log_folder(handle.get());
  if (!reading) return std::move(reading).error();
  if (descriptor_denied) {
    reading->descriptor.reset();
    reading->unreadable = "its descriptor cannot be read";
  }
  auto trusted = trust::TrustedPrincipals::build();
  if (!trusted) return std::move(trusted).error();
  LogFolderPlan plan = plan_log_folder(&*reading, development, elevated, *trusted);
  switch (plan.step) {
    case LogFolderStep::use: return std::optional<std::string>();
    case LogFolderStep::move_aside: return move_aside(std::move(handle), folder, plan.reason);
    case LogFolderStep::re_secure:
      return re_secure(handle.get(), folder, plan.reason, std::move(cannot_change), elevated);
    case LogFolderStep::refuse: return Error(plan.reason);
    case LogFolderStep::create:
    case LogFolderStep::remove_link:
    case LogFolderStep::remove_file: break;
  }
  return Error("log-folder: " + text(folder) + " changed while it was checked");
}

// Which folder object was prepared under a path: a folder deleted and made
// again by someone else under the same name must be judged again.
std::optional<win::FileId> folder_id(const std::filesystem::path& folder) {
  win::UniqueFile handle(
      CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr));
  if (!handle) return std::nullopt;
  auto id = win::file_id(handle.get());
  if (!id) return std::nullopt;
  return *id;
}

// `prepared`, when given, learns the folder's identity.
void remember(std::map<std::wstring, win::FileId>* prepared, const std::filesystem::path& folder) {
  if (prepared == nullptr) return;
  if (auto id = folder_id(folder)) (*prepared)[folder.native()] = *id;
}

// prepare_log_folder, knowing the folders prepared before when `prepared`
// is given.
Result<std::optional<std::string>> prepare(const std::filesystem::path& folder,
                                           std::map<std::wstring, win::FileId>* prepared) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return win::os_error(code, "GetFileAttributesW");
    if (auto created = create_secured(folder); !created) return std::move(created).error();
    remember(prepared, folder);
    return std::optional<std::string>();
  }
  // A link, or a file in the folder's place (anyone may create one in
  // ProgramData): left there, it would redirect or silence the log for good.
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (link || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const std::string what = std::string(link ? "the link " : "the file ") + text(folder);
    if (prepared != nullptr) prepared->erase(folder.native());
    if (auto removed = remove_in_the_way(folder, link ? InTheWay::Link : InTheWay::PlainFile); !removed) {
      return std::move(removed).error().prefixed("log-folder: cannot remove " + what + ": ");
    }
    if (auto created = create_secured(folder); !created) return std::move(created).error();
    remember(prepared, folder);
    return std::optional<std::string>("log-folder: removed " + what + " and created the folder afresh");
  }
  if (prepared != nullptr) {
    if (auto known = prepared->find(folder.native()); known != prepared->end() && folder_id(folder) == known->second) {
      return std::optional<std::string>();
    }
  }
  auto secured = secure_existing(folder);
  if (secured) remember(prepared, folder);
  return secured;
}

// bcrypt.dll is bound when the first aside name is drawn: under Wine,
// loading it loads its cryptography libraries too (over 2 MiB resident), and
// an idle helper never needs it. A library or function that cannot be bound
// fails as the call would, with the system error's status.
NTSTATUS gen_random(unsigned char* bytes, ULONG size) {
  using Function = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
  static const Function bound = []() -> Function {
    auto library = win::load_system_library(L"bcrypt.dll");
    if (!library) return nullptr;
    const auto function = win::find_function<Function>(library->get(), "BCryptGenRandom");
    if (function != nullptr) (void)library->take();  // kept for the life of the process
    return function;
  }();
  // STATUS_DLL_NOT_FOUND, as a failed import would give.
  if (bound == nullptr) return static_cast<NTSTATUS>(0xC0000135);
  return bound(nullptr, bytes, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

}  // namespace

Result<std::filesystem::path> aside_name(const std::filesystem::path& folder, std::uint64_t unix_ms) {
  unsigned char random[8];
  const NTSTATUS status = gen_random(random, sizeof random);
  if (status < 0)
    return Error("BCryptGenRandom failed (status 0x" + hex_text(static_cast<std::uint32_t>(status)) + ")");
  std::string suffix;
  for (unsigned char byte : random) suffix += hex_text(byte, 2);
  std::filesystem::path aside = folder;
  aside += L".untrusted-" + std::to_wstring(unix_ms) + L"-" + win::to_wide(suffix);
  return aside;
}

Result<std::optional<std::string>> prepare_log_folder(const std::filesystem::path& folder) {
  return prepare(folder, nullptr);
}

Result<std::optional<std::string>> PreparedFolders::prepare(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  return zel::prepare(folder, &ids_);
}

FolderMaker PreparedFolders::folder_maker(std::function<void(std::string_view)> told) {
  return [this, told = std::move(told)](const std::filesystem::path& folder) -> Status {
    auto prepared = prepare(folder);
    if (!prepared) return std::move(prepared).error();
    if (*prepared && told) told(**prepared);
    return {};
  };
}

}  // namespace zel
