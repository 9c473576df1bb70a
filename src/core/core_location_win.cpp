/*
 * Finds the core program, checks that it can be trusted and hands it on as an open file with its
 * final path and identity. vet_core drives the sequence: locate_core gives the path, the file is
 * opened once, and the later checks use that same handle, not the path again. The ACL verdicts
 * come from core_trust, and core_refusal turns the first one that applies into an error. A failure
 * at any step returns at once, and the file handle closes with it.
 */
#include "core/core_location_win.h"

#include <vector>

#include "brand/brand_config_win.h"
#include "common/win/environment_win.h"
#include "common/win/module_path_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "trust/core_location_win.h"
#include "trust/descriptor_trust_win.h"
#include "trust/development_switch_win.h"

namespace zel {

namespace {

std::string display(const std::filesystem::path& path) { return win::to_utf8(path.native()); }

}  // namespace

Result<std::filesystem::path> locate_core() {
  const std::optional<std::wstring> variable = win::unicode_env(L"ZEL_NB_CORE");
  // A non-empty override is settled before the helper's own path is asked for, so a failure to
  // read that path cannot affect it. An unset or empty one goes on to the helper's folder.
  if (variable && !variable->empty()) return core_location_of(variable, {}, {}).path;
  auto exe = win::executable_path();
  if (!exe) return std::move(exe).error().prefixed("current_exe failed: ");
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return Error("cannot determine service dir");
  return core_location_of(variable, exe->parent_path(), brand_config().coreName).path;
}

Status check_core_acls(const std::filesystem::path& path, HANDLE core, const std::filesystem::path& final) {
  return check_core_acls(path, core, final, &check_handle_acl);
}

Status check_core_acls(const std::filesystem::path& path, HANDLE core, const std::filesystem::path& final,
                       const AclChecker& check) {
  return core_refusal(path, core_trust(core, final, check));
}

Status core_refusal(const std::filesystem::path& path, CoreTrust verdicts) {
  if (verdicts.file_problem) {
    // The text copies the detail's message before the return moves the detail away; the same order
    // holds in the two cases below.
    const std::string text = "核心二进制可被非管理员篡改，拒绝以 SYSTEM 启动: " + display(path) + " （" +
                             verdicts.file_problem->message() + "）";
    return refusal_with(text, std::move(*verdicts.file_problem));
  }
  if (verdicts.folder_problem) {
    const std::string text = "核心所在目录可被非管理员写入（可篡改），拒绝: " + display(verdicts.folder) + " （" +
                             verdicts.folder_problem->message() + "）";
    return refusal_with(text, std::move(*verdicts.folder_problem));
  }
  if (auto& refusal = verdicts.chain_refusal) {
    const std::string text = "核心路径上的目录可被非管理员改名或替换，拒绝: " + display(refusal->folder) + " （" +
                             refusal->reason.message() + "）";
    return refusal_with(text, std::move(refusal->reason));
  }
  return {};
}

Result<VettedCore> vet_core(FileOpener open) {
  auto core = locate_core();
  if (!core) return std::move(core).error().prefixed("locate nb-core: ");
  auto file = check_core_file(*core, open);
  if (!file) return std::move(file).error();
  auto final = final_path(file->get());
  if (!final) return std::move(final).error().prefixed("nb-core not found or not a file: " + display(*core) + ": ");
  // A final path Win32 would read otherwise names another file for the
  // process creation than the one judged; the identity check would catch
  // it, later.
  if (!is_plain_win32_path(*final)) return Error("nb-core path is not a plain Win32 path: " + display(*final));
  // The development switch skips only the ACL and folder-chain checks, and
  // only for "1"; the launch by the final path and the identity check stay.
  if (!helper_development_mode()) {
    if (auto acls = check_core_acls(*core, file->get(), *final); !acls) return std::move(acls).error();
  }
  // The identity is read from the handle that was judged, so a later comparison with the running
  // image refers to this file even if the path has come to name another.
  auto id = win::file_id(file->get());
  if (!id) return std::move(id).error().prefixed("nb-core not found or not a file: " + display(*core) + ": ");
  // The open handle moves to the caller along with the paths; the sharing limits on the file last
  // as long as the caller keeps it.
  return VettedCore{std::move(core).value(), std::move(final).value(), std::move(file).value(), *id};
}

}  // namespace zel
