/*
 * Reads a log folder's attributes and descriptor and decides what has to happen before it is used.
 * read_log_folder fills a reading, from a handle or by name without following links, and
 * plan_log_folder turns it into a step and a reason. Nothing here changes the folder; the plan is
 * returned to the caller. A descriptor that cannot be read is recorded inside the reading rather
 * than returned as an error, so that planning can still go on.
 */
#include "trust/log_folder_trust_win.h"

#include <aclapi.h>

#include "common/win/environment_win.h"
#include "common/win/file_id_win.h"
#include "common/win/os_error_win.h"

namespace zel {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders need backup semantics to be opened at all; never through a link.
constexpr DWORD kNoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

}  // namespace

Result<LogFolderReading> read_log_folder(HANDLE handle) {
  LogFolderReading reading;
  auto attributes = win::handle_attributes(handle);
  if (!attributes) return std::move(attributes).error();
  reading.attributes = attributes->attributes;
  PSECURITY_DESCRIPTOR raw = nullptr;
  // Only the whole descriptor is requested; log_folder_descriptor_distrust takes the owner and
  // DACL out of it later.
  const DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &raw);
  reading.descriptor.reset(raw);
  if (rc != ERROR_SUCCESS)
    reading.unreadable = "its descriptor cannot be read: " + win::os_error(rc, "GetSecurityInfo").message();
  return reading;
}

Result<LogFolderReading> read_log_folder(const std::filesystem::path& folder) {
  win::UniqueFile handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr,
                                     OPEN_EXISTING, kNoFollow, nullptr));
  // Attributes alone are still worth having, as they tell a link or a plain file from a folder.
  // Without READ_CONTROL the descriptor read then fails and fills `unreadable`.
  if (!handle && GetLastError() == ERROR_ACCESS_DENIED) {
    handle.reset(
        CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr));
  }
  if (!handle) return win::last_error("CreateFileW");
  return read_log_folder(handle.get());
}

std::optional<std::string> log_folder_descriptor_distrust(PSECURITY_DESCRIPTOR descriptor,
                                                          const trust::TrustedPrincipals& trusted) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return "unreadable DACL";
  PSID owner = nullptr;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return "unreadable owner";
  return trust::judge_security(present ? dacl : nullptr, owner, trusted);
}

LogFolderPlan plan_log_folder(const LogFolderReading* reading, bool development, bool elevated,
                              const trust::TrustedPrincipals& trusted) {
  if (reading == nullptr) return {LogFolderStep::create, ""};
  // Tested before the directory bit, because a link to a folder can carry that bit too and would
  // pass the next check.
  if ((reading->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {LogFolderStep::remove_link, "it is a link"};
  if ((reading->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {LogFolderStep::remove_file, "it is not a folder"};
  // A reading with neither a descriptor nor a message also counts as unreadable, and gets the
  // general reason below.
  const bool unreadable = reading->unreadable || !reading->descriptor;
  std::optional<std::string> reason = unreadable ? reading->unreadable.value_or("its descriptor cannot be read")
                                                 : log_folder_descriptor_distrust(reading->descriptor.get(), trusted);
  if (!reason) return {LogFolderStep::use, ""};
  const LogFolderStep step = untrusted_folder_step(development, elevated);
  // A descriptor nobody can read cannot be judged safe to keep.
  if (unreadable && step == LogFolderStep::re_secure) return {LogFolderStep::refuse, std::move(*reason)};
  return {step, std::move(*reason)};
}

}  // namespace zel
