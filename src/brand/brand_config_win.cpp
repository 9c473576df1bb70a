/*
 * Turns the sidecar beside the running program into the one brand the process uses. The first
 * accessor called runs load_brand(), which finds the program's folder and reads the sidecar
 * through load_brand_config_from(); the result and its state text are then kept for the life of
 * the process. Nothing on that path may ask for the process's brand, since that would re-enter the
 * initialisation still running.
 */
#include "brand/brand_config_win.h"

#include <windows.h>

#include "common/win/module_path_win.h"
#include "common/win/text_win.h"
#include "rolling_log/helper_log_win.h"
#include "trust/brand_sidecar_win.h"

namespace zel {

namespace {

// A sidecar someone holds open, or has locked, may be free a moment later.
bool held(const SidecarRead& sidecar) {
  if (sidecar.state != SidecarRead::State::unreadable || !sidecar.error) return false;
  const auto code = sidecar.error->os_code();
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

SidecarRead read_sidecar_waiting(const std::filesystem::path& folder, std::chrono::milliseconds retry_window) {
  const ULONGLONG give_up = GetTickCount64() + static_cast<ULONGLONG>(retry_window.count());
  SidecarRead sidecar = read_sidecar(folder);
  // The file is read at least once, so a window of zero means one try. The deadline is checked
  // before the sleep, so the wait can pass it by one sleep and one read.
  while (held(sidecar) && GetTickCount64() < give_up) {
    Sleep(100);
    sidecar = read_sidecar(folder);
  }
  return sidecar;
}

Result<BrandConfig> load_brand_config_from(const std::filesystem::path& folder, std::chrono::milliseconds retry_window,
                                           std::string* state) {
  const SidecarRead sidecar = read_sidecar_waiting(folder, retry_window);
  const std::string path = win::to_utf8(sidecar.path.native());
  std::string seen = "brand sidecar: " + path + " " + std::string(sidecar_state_name(sidecar.state));
  // Must come before brand_of(), which answers an unreadable sidecar with the defaults and so
  // would hide the error.
  if (sidecar.state == SidecarRead::State::unreadable) {
    const std::string err = sidecar.error ? sidecar.error->message() : "unknown error";
    if (state) *state = seen + ": " + err;
    return Error("brand sidecar cannot be read (" + path + "): " + err);
  }
  auto parsed = brand_of(sidecar);
  if (!parsed) {
    // The brand is not settled yet, so log_line() cannot be used here.
    log_line_in(DEFAULT_LOG_TAG,
                "brand sidecar 解析失败(" + path + "): " + parsed.error().message() + "；回退 nimbrook 缺省");
    seen = "brand sidecar: " + path + " malformed: " + parsed.error().message();
    // From here a malformed sidecar counts as a success; only the log and the state text still
    // tell of it.
    parsed = BrandConfig{};
  }
  if (state) *state = std::move(seen);
  return parsed;
}

namespace {

struct Loaded {
  Result<BrandConfig> brand = BrandConfig{};
  std::string state = "brand sidecar: (no program folder) absent";
};

Loaded load_brand() {
  Loaded loaded;
  auto exe = win::executable_path();
  // With no path, or one that is its own parent (a root), the initial values of Loaded stand.
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return loaded;
  loaded.brand = load_brand_config_from(exe->parent_path(), SIDECAR_RETRY_WINDOW, &loaded.state);
  return loaded;
}

// Initialised once; concurrent first callers wait for the load. Never
// destroyed: threads that outlive main() still read it.
const Loaded& loaded() {
  static const Loaded& brand = *new Loaded(load_brand());
  return brand;
}

}  // namespace

const Result<BrandConfig>& brand_load() { return loaded().brand; }

const BrandConfig& brand_config() {
  static const BrandConfig& defaults = *new BrandConfig();  // never destroyed, as the loaded brand
  const Result<BrandConfig>& brand = brand_load();
  // Callers get a usable record even after a failed load; one that must stop on the error asks
  // brand_load().
  return brand ? *brand : defaults;
}

const std::string& brand_sidecar_state() { return loaded().state; }

std::string pipe_path() { return pipe_path_of(brand_config()); }

}  // namespace zel
