/*
 * Gathers a diagnostic report in memory and writes it to a newly created file. The file comes
 * first: its path is made absolute, it is created, and its real location is compared with the
 * intended one before anything is collected. Each section is then built by its own function, which
 * turns a failed query into a line of text, so one broken part does not cost the others.
 * Redaction, if asked for, runs over the finished text before the single write.
 */
#include "client/report_win.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/log_reader_win.h"
#include "client/pipe_client_win.h"
#include "client/report_text.h"
#include "client/response_reader.h"
#include "client/server_check_win.h"
#include "common/utf8.h"
#include "common/win/dll_search_win.h"
#include "common/win/environment_win.h"
#include "common/win/file_write_win.h"
#include "common/win/handle_win.h"
#include "common/win/held_file_win.h"
#include "common/win/log_location_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "trust/alarm_texts.h"
#include "trust/core_location_win.h"
#include "trust/service_query_win.h"

namespace zel {

namespace {

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The helper's version comes from a live "ping" with the pipe's server checked against the
// configured service. No answer and an unusable answer get different lines, and the latter quotes
// the raw answer.
std::string versions(const ClientSetting& setting) {
  std::string out = "zel-tun-ctl " + std::string(HELPER_VERSION) + "\n";
  auto line = exchange_line(win::to_wide(setting.pipe), encode_request("ping"), setting.timeout_ms,
                            served_by_service(setting.pipe, setting.brand.serviceName));
  if (!line) return out + "helper: no answer from " + setting.pipe + ": " + error_detail(line.error()) + "\n";
  auto response = parse_response(*line);
  if (!response || !response->ok || !response->version) return out + "helper: unexpected answer: " + *line + "\n";
  return out + "helper " + *response->version + "\n";
}

// The kernel's own version (GetVersionExW answers what the manifest
// allows), the product's names from the registry, and Wine's version when it
// is Wine.
std::string windows_version() {
  std::string out;
  // ntdll is loaded in every Windows process, and GetModuleHandleW adds no reference, so there is
  // nothing to release.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  // Must be set before the call: the size tells RtlGetVersion which form of the structure it is
  // given.
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion returns an NTSTATUS, where 0 means success, unlike the BOOL of most Win32 calls.
  // A missing function and a failed call both end in the fallback line.
  if (auto get = ntdll ? win::find_function<RtlGetVersion>(ntdll, "RtlGetVersion") : nullptr; get && get(&info) == 0) {
    out += "version " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + " build " +
           std::to_string(info.dwBuildNumber) + "\n";
  } else {
    out += "version: RtlGetVersion is not available\n";
  }
  // A value that cannot be read is left out without a line, since not every Windows release has
  // all of these names.
  for (const wchar_t* name : {L"ProductName", L"DisplayVersion", L"CurrentBuild", L"EditionID"}) {
    if (auto value = registry_string(HKEY_LOCAL_MACHINE, kCurrentVersionKey, name)) {
      out += win::to_utf8(name) + ": " + *value + "\n";
    }
  }
  using WineVersion = const char*(CDECL*)();
  // Wine's ntdll exports this function and Windows' own does not, so finding it is the test for
  // Wine.
  if (auto wine = ntdll ? win::find_function<WineVersion>(ntdll, "wine_get_version") : nullptr) {
    out += "Wine " + std::string(wine()) + "\n";
  }
  return out;
}

// One JSON object per line. JSON doubles the backslashes of paths, a form the redaction of profile
// folders accepts.
std::string doctor_lines(const ClientSetting& setting) {
  std::string out;
  for (const Finding& finding : run_doctor_checks(setting)) out += finding_json(finding) + "\n";
  return out;
}

// The caller prints the number beside this name, so a type reported as "unknown" can still be
// identified.
std::string start_type_name(std::uint32_t type) {
  switch (type) {
    case SERVICE_BOOT_START: return "boot";
    case SERVICE_SYSTEM_START: return "system";
    case SERVICE_AUTO_START: return "automatic";
    case SERVICE_DEMAND_START: return "manual";
    case SERVICE_DISABLED: return "disabled";
    default: return "unknown";
  }
}

// Failing to open the query or finding no service ends the section early. After that,
// configuration, recovery and state are asked for separately, and each failure yields its own line
// while the rest still appears.
std::string service_section(const std::string& name) {
  std::string out = "name: " + name + "\n";
  auto query = ServiceQuery::open(name);
  if (!query) return out + "cannot ask the service manager: " + error_detail(query.error()) + "\n";
  if (!query->installed()) return out + "not installed\n";
  if (auto config = query->config()) {
    out += "binary path: " + config->binary_path + "\n";
    out += "start type: " + std::to_string(config->start_type) + " (" + start_type_name(config->start_type) + ")\n";
    out += "account: " + config->account + "\n";
  } else {
    out += "configuration: cannot read: " + error_detail(config.error()) + "\n";
  }
  if (auto recovery = query->recovery()) {
    // All on one line: a single restart reads "reset after 86400 s; restart after 5000 ms; on
    // error stops: yes".
    out += "failure actions: reset after " + std::to_string(recovery->reset_period_s) + " s;";
    if (recovery->actions.empty()) out += " none";
    for (const RecoveryAction& action : recovery->actions) {
      // Only restarts are named; another action shows its numeric type.
      out += action.type == RECOVERY_ACTION_RESTART ? " restart" : " action " + std::to_string(action.type);
      out += " after " + std::to_string(action.delay_ms) + " ms;";
    }
    out += std::string(" on error stops: ") + (recovery->on_non_crash_failures ? "yes" : "no") + "\n";
  } else {
    out += "failure actions: cannot read: " + error_detail(recovery.error()) + "\n";
  }
  if (auto state = query->state()) {
    out += "state: " + service_state_name(state->state) + "\n";
    out += "process id: " + std::to_string(state->pid) + "\n";
  } else {
    out += "state: cannot read: " + error_detail(state.error()) + "\n";
  }
  return out;
}

// Shows both what was read from the sidecar and what the client uses, so that a setting that did
// not take effect can be spotted by comparing them.
std::string sidecar_section(const ClientSetting& setting) {
  const SidecarRead& read = setting.sidecar;
  std::string out = "path: " + win::to_utf8(read.path.native()) + "\n";
  out += "state: " + std::string(sidecar_state_name(read.state));
  if (read.error) out += ": " + error_detail(*read.error);
  out += "\n";
  if (read.state == SidecarRead::State::text) out += "text:\n" + read.text + (read.text.ends_with('\n') ? "" : "\n");
  // Parsed again only to obtain the error message; the values printed below come from the setting
  // itself.
  if (auto parsed = brand_of(read); !parsed) out += "malformed, the defaults apply: " + parsed.error().message() + "\n";
  const BrandConfig& b = setting.brand;
  return out + "in effect: serviceName " + b.serviceName + ", pipeName " + b.pipeName + ", coreName " + b.coreName +
         ", logTag " + b.logTag + "\n";
}

// An empty list gets its own sentence, so having no such routes cannot be confused with a failed
// read of the table.
std::string routes_section() {
  auto routes = read_split_default_routes();
  if (!routes) return "cannot read the routing table: " + error_detail(routes.error()) + "\n";
  if (routes->empty()) return "none through " + std::string(TUN_RANGE) + "\n";
  std::string out;
  for (const RouteCandidate& r : *routes) out += r.dest + " mask " + r.mask + " via " + r.gateway + "\n";
  return out;
}

// `judged` must be the verdict on this same `folder`. Only the trusted state gets as far as
// opening the file; the other two return their reason as the section's body.
std::string log_section(const std::filesystem::path& folder, const LogFolderCheck& judged, std::wstring_view name) {
  const std::filesystem::path path = folder / name;
  if (judged.state == LogFolderCheck::State::untrusted) return "not read: " + judged.refusal + "\n";
  // Whoever made it in the meantime would be read unjudged.
  if (judged.state == LogFolderCheck::State::missing) return "not read: the folder does not exist\n";
  // The excerpt starts at a whole line: when the file is larger than the limit, the reader drops
  // the partial first line.
  auto text = read_log_bytes_tail(path, REPORT_LOG_BYTES);
  if (!text) return "cannot read " + win::to_utf8(path.native()) + ": " + error_detail(text.error()) + "\n";
  // The report is UTF-8 text whatever the core wrote.
  return utf8_lossy(*text);
}

// Asks both the system and the environment, because USERNAME can be set to something other than
// the account the process runs as. A source that fails adds nothing, so the list may be empty.
std::vector<std::string> current_user_names() {
  std::vector<std::string> names;
  wchar_t user[257] = {};
  // Counted in characters, not bytes, and including the terminator; GetUserNameW overwrites it
  // with the length.
  DWORD size = static_cast<DWORD>(std::size(user));
  if (GetUserNameW(user, &size)) names.push_back(win::to_utf8(user));
  if (auto variable = win::unicode_env(L"USERNAME"); variable && !variable->empty()) {
    names.push_back(win::to_utf8(*variable));
  }
  return names;
}

// A bare file name in local time; the caller's step to an absolute path places it in the current
// directory.
std::filesystem::path default_file() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return win::to_wide(report_file_name({now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond}));
}

// The final path of the file `created` made for `path`, when it is not
// `path` itself (short names expanded, case aside): a link on the way led
// elsewhere. Nothing when it is; "?" when the final path cannot be read
// (nobody can say where the report would go).
std::optional<std::string> leads_elsewhere(const std::filesystem::path& path, HANDLE created) {
  auto final = final_path(created);
  if (!final) return std::string("?");
  std::wstring meant = path.native();
  // The first call only asks for the size, which counts the terminator, while the second returns
  // the length without it: a 20-character path gives 21, then 20. A second result not below the
  // size means the path grew in between, and the path is then compared as given.
  if (const DWORD size = GetLongPathNameW(meant.c_str(), nullptr, 0); size > 0) {
    std::wstring longer(size, L'\0');
    const DWORD length = GetLongPathNameW(meant.c_str(), longer.data(), size);
    if (length > 0 && length < size) meant = longer.substr(0, length);
  }
  const std::wstring& got = final->native();
  // An ordinal comparison that ignores case, independent of the user's locale. The lengths are
  // passed explicitly, so both strings are compared whole.
  if (CompareStringOrdinal(meant.c_str(), static_cast<int>(meant.size()), got.c_str(), static_cast<int>(got.size()),
                           TRUE) == CSTR_EQUAL) {
    return std::nullopt;
  }
  return win::to_utf8(got);
}

}  // namespace

Result<std::filesystem::path> write_report(const ClientSetting& setting, const std::optional<std::string>& file,
                                           bool redact) {
  std::filesystem::path path = file ? std::filesystem::path(win::to_wide(*file)) : default_file();
  std::error_code ignored;
  // The later comparison is with a full final path, so a relative one would always seem to lead
  // elsewhere. If this step fails, the path stays as it was.
  if (auto absolute = std::filesystem::absolute(path, ignored); !ignored) path = absolute;
  const std::string shown = win::to_utf8(path.native());
  // Created first and never over another file: nothing is gathered for a
  // report that cannot be written.
  win::UniqueFile out(CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  // CREATE_NEW fails when the name is taken, so an existing file ends the call here untouched.
  // DELETE access is requested so that the file can later be removed through this handle, without
  // looking its name up again.
  if (!out) return win::last_error("CreateFileW").context("cannot create the report " + shown);
  // An administrator may run this in a user's folder: a link on the way
  // would have the report written where the user points.
  if (auto elsewhere = leads_elsewhere(path, out.get())) {
    (void)win::delete_held(out.get());
    return Error(shown + " leads elsewhere (" + *elsewhere + "); nothing written");
  }

  const std::filesystem::path folder = win::log_folder(setting.brand.logTag);
  // Only from the folder the helper writes in, by its own rule.
  const LogFolderCheck judged = check_log_folder(folder);
  // Collected whole before writing, so redaction also covers the section headings, two of which
  // contain the log folder's path. Both log sections use the one verdict reached above.
  std::string text = "zel-tun-ctl report\n\n";
  text += report_section("versions", versions(setting));
  text += report_section("Windows", windows_version());
  text += report_section("doctor", doctor_lines(setting));
  text += report_section("service", service_section(setting.brand.serviceName));
  text += report_section("brand sidecar", sidecar_section(setting));
  text += report_section("split-default routes", routes_section());
  text += report_section("helper log " + win::to_utf8((folder / win::HELPER_LOG_NAME).native()) + " (last 256 KiB)",
                         log_section(folder, judged, win::HELPER_LOG_NAME));
  text += report_section("core log " + win::to_utf8((folder / win::CORE_LOG_NAME).native()) + " (last 256 KiB)",
                         log_section(folder, judged, win::CORE_LOG_NAME));
  // Must come before the write, as nothing is changed in the file afterwards. The path returned to
  // the caller and those in error messages are not redacted.
  if (redact) text = redact_user_names(text, current_user_names());
  if (auto written = win::write_all(out.get(), text); !written) {
    // A report cut short is no report: the file this call made goes again.
    (void)win::delete_held(out.get());
    return std::move(written).error().context("cannot write the report " + shown);
  }
  return path;
}

}  // namespace zel
