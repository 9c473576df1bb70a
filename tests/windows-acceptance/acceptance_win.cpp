// zel-acceptance.exe: the helper's first run on a Windows machine, as an
// administrator. It installs the operator's programs with the stand-in core
// into a folder of its own, starts a guarded core through the pipe, looks at
// the filters and at what they refuse, stops the core and removes it all
// again. One line per promise (PASS, FAIL, NOT SHOWN), then a summary; exit
// 0 only when nothing failed.
//
// usage: zel-acceptance.exe [FOLDER]  FOLDER holds zel-tun-helper.exe and
// zel-tun-ctl.exe; by default this folder, its parent, or the operator's
// unpacked zel-tun-helper-{version} beside this folder.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/win/child_process_win.h"
#include "common/win/dll_search_win.h"
#include "common/win/handle_win.h"
#include "common/win/module_path_win.h"
#include "common/win/text_win.h"
#include "protocol/response.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zel::win::to_utf8;
using zel::win::to_wide;

// A brand of its own, so that an installed helper is never touched.
constexpr wchar_t kServiceName[] = L"ZELTunHelper_acceptance";
// Also a folder name: the log folder under ProgramData and the core's data path under the user's
// AppData\Local both end in it. Keep it equal to the logTag in kSidecar.
constexpr wchar_t kLogTag[] = L"zel-acceptance";
constexpr char kSidecar[] =
    R"({"serviceName":"ZELTunHelper_acceptance","pipeName":"com.nimbrook.tun-helper.acceptance",)"
    R"("coreName":"nb-core.exe","logTag":"zel-acceptance"})"
    "\n";
// Plays two parts. The copy installed as nb-core.exe is the guarded core; the one beside this
// program, having another path and so another application id, is "another program" in
// other_connect.
constexpr wchar_t kStandInCore[] = L"stand-in-core.exe";
// A documentation address: nothing answers there, so a connect the filters
// let through times out.
constexpr wchar_t kTarget[] = L"[2001:db8::1]:443";
// Compared as a whole <name> element, so a filter whose name merely contains this text is not
// counted.
constexpr std::string_view kGuardName = "ZEL TUN IPv6 guard";
constexpr DWORD kAccessRefused = 10013;  // WSAEACCES: what a filter's block gives
// Winsock's "network unreachable" and "host unreachable". With either one the connect had no way
// out in the first place, so it tells nothing about the filters.
constexpr std::string_view kNoRoute[] = {"10051", "10065"};

// Collects the outcome of the run. Each line goes to standard output and to the result file and is
// flushed at once, so a run that is cut short still leaves the lines it got to.
class Report {
 public:
  explicit Report(const fs::path& file) : file_(file, std::ios::binary) {}

  void pass(std::string_view promise, const std::string& detail = {}) {
    line("PASS " + std::string(promise) + (detail.empty() ? "" : " (" + detail + ")"));
    ++passed_;
  }
  void fail(std::string_view promise, const std::string& why) {
    line("FAIL " + std::string(promise) + ": " + why);
    ++failed_;
  }
  void not_shown(std::string_view promise, const std::string& why) {
    line("NOT SHOWN " + std::string(promise) + ": " + why);
    ++not_shown_;
  }
  void note(const std::string& text) { line("note: " + text); }
  bool failed() const { return failed_ > 0; }

  // Only failures decide the exit code: 8 passed, 0 failed and 4 not shown still returns 0.
  int finish() {
    line("acceptance: " + std::to_string(passed_) + " passed, " + std::to_string(failed_) + " failed, " +
         std::to_string(not_shown_) + " not shown");
    return failed_ == 0 ? 0 : 1;
  }

 private:
  void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
    file_ << text << "\n";
    file_.flush();
  }

  std::ofstream file_;
  int passed_ = 0;
  int failed_ = 0;
  int not_shown_ = 0;
};

// exit_code means something only when ran is true. It stays 0 for a program that did not run to
// its end, so callers test ran first.
struct Run {
  bool ran = false;
  DWORD exit_code = 0;
  std::string out;  // standard output, then standard error
  std::string why;  // when it did not run to its end
};

// Does not throw away the error of a failed run: its message lands in why, and out stays empty, so
// a later search of out simply finds nothing.
Run run(const fs::path& program, const std::vector<std::wstring>& args, std::chrono::milliseconds bound = 60s) {
  auto result = zel::win::run_captured(program, args, bound);
  if (!result) return {false, 0, {}, result.error().error.message()};
  return {true, result.value().exit_code, result.value().out + result.value().err, {}};
}

// A child's output on one line, for a FAIL reason.
std::string one_line(const Run& r) {
  if (!r.ran) return r.why;
  std::string text;
  for (const char c : r.out) {
    if (c == '\r') continue;
    if (c == '\n') {
      // Blank lines collapse, since the separator is added only after text that does not already
      // end in one: "a\r\n\r\nb" becomes "a / b".
      if (!text.empty() && !text.ends_with(" / ")) text += " / ";
    } else {
      text += c;
    }
  }
  if (text.size() > 300) text = text.substr(0, 300) + "...";
  return "exit " + std::to_string(r.exit_code) + (text.empty() ? "" : ": " + text);
}

// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the function
// is itself the test. An empty result means real Windows.
std::optional<std::string> wine_version() {
  using WineVersion = const char*(__cdecl*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (auto version = ntdll ? zel::win::find_function<WineVersion>(ntdll, "wine_get_version") : nullptr) {
    return std::string(version());
  }
  return std::nullopt;
}

// A token that cannot be opened or queried counts as not elevated, which makes main stop before it
// touches the machine.
bool elevated() {
  zel::win::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

fs::path env_folder(const wchar_t* name, const wchar_t* fallback) {
  wchar_t value[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH * 2);
  // The call returns 0 for an unset or empty variable, and the size needed, which is no smaller
  // than the buffer, for a value that does not fit. Both cases take the fallback.
  return n > 0 && n < MAX_PATH * 2 ? fs::path(std::wstring(value, n)) : fs::path(fallback);
}

// Never throws: a path that cannot be looked at counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool service_exists() {
  const zel::win::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return true;  // cannot tell: never take it for gone
  const zel::win::UniqueServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
  // Only the explicit "does not exist" error counts as gone. Any other failure, such as access
  // denied, reports the service as still there, so clean_up cannot claim success by mistake.
  return service.valid() || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

const std::wstring kEventSourceKey =
    std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kServiceName;

bool event_source_exists() {
  zel::win::UniqueRegistryKey key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// Waits (polling) until `done` holds or `bound` has passed.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the clock, so it runs at least once even with a tiny bound. The
  // bound is looked at only between tests: a test that itself takes long, such as a run of
  // zel-tun-ctl, can overrun it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(200);
  }
  return true;
}

// Removes a folder of its own; a program that just ended may hold a file a
// moment longer.
std::string remove_folder(const fs::path& folder) {
  // Success is judged by the folder being absent, not by the error code, so a folder that was
  // never there counts as removed on the first try. The code keeps the last attempt's error for
  // the message. An empty string means gone.
  std::error_code ec;
  wait_for(
      [&] {
        fs::remove_all(folder, ec);
        return !present(folder);
      },
      15s);
  return present(folder) ? to_utf8(folder.wstring()) + " (" + ec.message() + ")" : std::string();
}

// A file that is missing or cannot be opened reads as empty. core_connect relies on this while it
// polls for a record the core has not written yet.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string bytes = text.str();
  // netsh may write UTF-16.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // Skips the two bytes of the byte order mark and halves the rest, as a wchar_t is two bytes on
    // Windows; an odd last byte is dropped.
    return to_utf8(std::wstring_view(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2));
  }
  return bytes;
}

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters stay as
// they are. Both sides of a comparison must go through it.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The application id the platform makes for `program`, as text.
std::optional<std::string> platform_app_id(const fs::path& program, std::string& why) {
  // Has the layout of the platform's FWP_BYTE_BLOB, which the function fills in: a size in bytes,
  // then the pointer. The order and types of the fields must stay.
  struct Blob {
    UINT32 size;
    UINT8* data;
  };
  using GetAppId = DWORD(WINAPI*)(const wchar_t*, Blob**);
  using FreeMemory = void(WINAPI*)(void**);
  // Searches System32 alone, so a library of the same name in this program's folder or the current
  // one is not picked up.
  const zel::win::UniqueModule library(LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  const auto get = library ? zel::win::find_function<GetAppId>(library.get(), "FwpmGetAppIdFromFileName0") : nullptr;
  const auto free = library ? zel::win::find_function<FreeMemory>(library.get(), "FwpmFreeMemory0") : nullptr;
  if (!get || !free) {
    why = "fwpuclnt.dll or its FwpmGetAppIdFromFileName0 not found";
    return std::nullopt;
  }
  Blob* blob = nullptr;
  if (const DWORD rc = get(program.c_str(), &blob); rc != ERROR_SUCCESS) {
    why = "FwpmGetAppIdFromFileName0 failed: " + std::to_string(rc);
    return std::nullopt;
  }
  // The size counts bytes, hence the division by two. The text is copied before the blob is freed,
  // and the loop below drops the terminating zero that the blob includes, which would otherwise
  // spoil every comparison with logged or printed ids.
  std::wstring text(reinterpret_cast<const wchar_t*>(blob->data), blob->size / 2);
  free(reinterpret_cast<void**>(&blob));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return to_utf8(text);
}

// What `netsh wfp show filters` wrote: how many filters carry the guard's
// name, and whether one of them permits the core's application id (shown
// as text or as the hex of its UTF-16 bytes).
struct GuardFilters {
  int count = 0;
  bool permits_core = false;
};

// Cuts the XML at each <filterKey> and treats the text up to the next one, or to the end, as one
// filter. The name, the action and the id must therefore turn up in the same piece to count
// together: a permit in one filter and the core's id in the next do not make permits_core true.
GuardFilters read_guard_filters(const std::string& xml, const std::string& app_id) {
  std::string hex;
  for (const wchar_t c : to_wide(app_id)) {
    char pair[5];
    // Low byte first, as UTF-16 lies in memory: 'A' (0x0041) becomes "4100". Five characters hold
    // the four digits and the terminator.
    std::snprintf(pair, sizeof pair, "%02x%02x", c & 0xFF, (c >> 8) & 0xFF);
    hex += pair;
  }
  const std::string id = lower(app_id);
  const std::string name = "<name>" + std::string(kGuardName) + "</name>";
  GuardFilters found;
  for (std::size_t at = xml.find("<filterKey>"); at != std::string::npos;) {
    const std::size_t next = xml.find("<filterKey>", at + 1);
    const std::string filter = lower(xml.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (filter.find(lower(name)) != std::string::npos) {
      ++found.count;
      if (filter.find("fwp_action_permit") != std::string::npos &&
          (filter.find(id) != std::string::npos || filter.find(hex) != std::string::npos)) {
        found.permits_core = true;
      }
    }
    at = next;
  }
  return found;
}

// The value after `"key":` in an answer line, up to the next comma or brace.
std::string answer_field(const std::string& answer, std::string_view key) {
  // A plain text search, enough for flat answers: in {"ok":true,"pid":42} the key ok gives true
  // and pid gives 42. A string value would keep its quotes and end at a comma inside it. A missing
  // key gives an empty string, so a comparison with "true" fails as it should.
  const std::string tag = "\"" + std::string(key) + "\":";
  const std::size_t at = answer.find(tag);
  if (at == std::string::npos) return {};
  const std::size_t start = at + tag.size();
  return answer.substr(start, answer.find_first_of(",}", start) - start);
}

// The result of a stand-in's connect step in its output or record.
std::optional<std::string> connect_result(const std::string& text) {
  // From "connect=[2001:db8::1]:443 result=10013" this takes "10013", up to the line end or the
  // end of the text. No value means that the step has not been recorded, which differs from any
  // result of the connect.
  const std::string tag = "connect=" + to_utf8(kTarget) + " result=";
  const std::size_t at = text.find(tag);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + tag.size();
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}

bool no_route(const std::string& result) {
  return std::find(std::begin(kNoRoute), std::end(kNoRoute), result) != std::end(kNoRoute);
}

std::string connect_text(const std::string& result) {
  return result == "timeout" ? "timed out after 2 s: let through" : "Winsock error " + result;
}

// One pass over the machine, from clean start to removal. The steps share state and depend on
// their order: start_core sets core_pid_, which core_connect and stop_core use, and guarded sets
// app_id_ before show_filters reads it.
class Acceptance {
 public:
  Acceptance(Report& report, std::optional<std::string> wine, fs::path self, fs::path dist)
      : report_(report), wine_(std::move(wine)), self_(std::move(self)), dist_(std::move(dist)) {}

  void run_all() {
    // Nothing is installed over leftovers: copies would fail on existing files, and old state
    // could be taken for this run's.
    if (const std::string left = clean_up(); !left.empty()) {
      report_.fail("a clean start", "an earlier run left " + left + "; remove it by hand");
      return;
    }
    if (install()) {
      doctor();
      // True when there may be a core to stop, even if its promise failed, so that a running core
      // is not left behind for the uninstall.
      if (start_core()) {
        guarded();
        stop_core();
      }
      route_cleanup();
    }
    // Runs even when install failed, since that can leave copied files or a registered service
    // behind.
    uninstall();
  }

 private:
  fs::path helper() const { return folder_ / L"zel-tun-helper.exe"; }
  Run ctl(const std::vector<std::wstring>& args) const { return run(folder_ / L"zel-tun-ctl.exe", args); }

  // A freshly started service answers starts and route commands busy while
  // it removes the routes of its last run (a minute at most): ask again.
  Run ctl_past_start_sweep(const std::vector<std::wstring>& args) const {
    // Only the busy answer is asked again; any other, good or bad, is returned at once. After 70
    // s, a little over the longest sweep, the last busy answer goes back to the caller, who
    // reports it as the failure.
    Run answer;
    wait_for(
        [&] {
          answer = ctl(args);
          return answer.out.find("busy: the helper is removing routes") == std::string::npos;
        },
        70s);
    return answer;
  }

  // Whatever an earlier run of its own left: its service, its folders, its
  // event source. Empty when nothing is left.
  std::string clean_up() {
    std::string left;
    // The helper's own --uninstall needs its program file, so the service goes first and the
    // folders last. If the service is there but the program is gone, it can only be named as left
    // over.
    if (service_exists() && present(helper())) {
      run(helper(), {L"--uninstall"});
      wait_for([] { return !service_exists(); }, 30s);
    }
    if (service_exists()) left += " the service " + to_utf8(kServiceName);
    // Deleted here only if it is still there once the service has been dealt with. The next line
    // looks again instead of trusting the call's result.
    if (event_source_exists()) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey.c_str());
    if (event_source_exists()) left += " the event source HKLM\\" + to_utf8(kEventSourceKey);
    for (const fs::path& folder : {folder_, log_folder_}) {
      if (const std::string kept = remove_folder(folder); !kept.empty()) left += " " + kept;
    }
    return left;
  }

  bool install() {
    constexpr std::string_view promise = "install: the programs in a folder of their own, --install";
    std::error_code ec;
    fs::create_directories(folder_, ec);
    for (const wchar_t* name : {L"zel-tun-helper.exe", L"zel-tun-ctl.exe"}) {
      // After a first error the remaining copies are skipped, because a later successful call
      // would clear ec and hide it. copy_file does not overwrite by default, so this counts on
      // clean_up having removed the folder.
      if (!ec) fs::copy_file(dist_ / name, folder_ / name, ec);
    }
    if (!ec) fs::copy_file(self_ / kStandInCore, folder_ / L"nb-core.exe", ec);
    if (ec) {
      report_.fail(promise, "copying into " + to_utf8(folder_.wstring()) + ": " + ec.message());
      return false;
    }
    // The unnamed stream closes at the end of its statement, so the file is complete before the
    // helper is started. The same holds for script.txt below.
    std::ofstream(folder_ / L"zel-tun-helper.brand.json", std::ios::binary) << kSidecar;
    // The stand-in's script: one connect as the core, then run until stopped.
    std::ofstream(folder_ / L"script.txt", std::ios::binary) << "connect:" << to_utf8(kTarget) << "\nrun\n";
    const Run installed = run(helper(), {L"--install"});
    if (!installed.ran || installed.exit_code != 0) {
      report_.fail(promise, "zel-tun-helper.exe --install: " + one_line(installed));
      return false;
    }
    report_.pass(promise, to_utf8(folder_.wstring()));
    // The client waits at most 30 s, well within the 60 s that run allows, so a service that stays
    // silent is reported in the client's own words.
    const Run waited = ctl({L"wait", L"--timeout", L"30000"});
    if (!waited.ran || waited.exit_code != 0) {
      report_.fail("ping: the service answers", one_line(waited));
      return false;
    }
    report_.pass("ping: the service answers");
    return true;
  }

  void doctor() {
    constexpr std::string_view promise = "doctor: no check fails";
    if (wine_) {
      report_.not_shown(promise, "not shown here: Wine reads every file as the Wine user's, so the ACL checks fail");
      return;
    }
    const Run checked = ctl({L"doctor"});
    if (checked.ran && checked.exit_code == 0) {
      report_.pass(promise);
    } else {
      report_.fail(promise, one_line(checked));
    }
  }

  bool start_core() {
    constexpr std::string_view promise = "tarn-start: a stand-in core runs under its IPv6 guard";
    // The data path lies in the profile of the user who runs this program, not in that of the
    // service.
    const fs::path data = env_folder(L"USERPROFILE", L"C:\\Users\\Default") / L"AppData" / L"Local" / kLogTag;
    const Run started =
        ctl_past_start_sweep({L"--json", L"start", L"--", L"--tun_mode", L"--data_path", data.wstring()});
    // Read before the answer is judged, because a refused start may carry a pid too. The return
    // value then depends on the pid alone.
    const std::string pid = answer_field(started.out, "pid");
    if (answer_field(started.out, "ok") != "true" || answer_field(started.out, "ipv6_guard") != "true") {
      report_.fail(promise, one_line(started));
      if (!pid.empty()) core_pid_ = pid;  // a failed start may still name a core
      return !pid.empty();
    }
    core_pid_ = pid;
    // Asks a second time through tun-status, so that the guard is confirmed for the running core
    // and not just in the answer to the start. A failure here still returns true, as the core must
    // be stopped.
    const Run status = ctl({L"--json", L"status", to_wide(pid)});
    if (answer_field(status.out, "ok") != "true" || answer_field(status.out, "ipv6_guard") != "true") {
      report_.fail(promise, "tun-status " + pid + ": " + one_line(status));
    } else {
      report_.pass(promise, "pid " + pid);
    }
    return true;
  }

  void guarded() {
    std::string why;
    const std::optional<std::string> app_id = platform_app_id(folder_ / L"nb-core.exe", why);
    // Empty when the id could not be had. An empty id would be found in any filter's text, so
    // permits_core means nothing then: filters_in_force returns before using it, and stop_core
    // looks at the count alone.
    app_id_ = app_id.value_or("");
    filters_in_force(app_id, why);
    core_connect();
    other_connect("another program's IPv6 connect is refused while the guard stands", true);
    helper_log(app_id, why);
  }

  void filters_in_force(const std::optional<std::string>& app_id, const std::string& why) {
    constexpr std::string_view promise = "netsh wfp: six \"ZEL TUN IPv6 guard\" filters, one permitting the core";
    if (wine_) {
      report_.not_shown(promise, "not shown here: Wine has no filtering platform and no netsh wfp");
      return;
    }
    if (!app_id) {
      report_.fail(promise, why);
      return;
    }
    const std::optional<GuardFilters> found = show_filters(L"filters.xml");
    if (!found) return report_.fail(promise, "netsh wfp show filters failed");
    // The count must match exactly: five filters fail, and so do seven.
    if (found->count != 6 || !found->permits_core) {
      report_.fail(promise, std::to_string(found->count) + " such filters, " + (found->permits_core ? "one" : "none") +
                                " permitting app id " + *app_id + "; see filters.xml");
    } else {
      report_.pass(promise, "app id " + *app_id);
    }
  }

  std::optional<GuardFilters> show_filters(const wchar_t* file) {
    const auto netsh = zel::win::system_program(L"netsh.exe");
    if (!netsh) return std::nullopt;
    // Run in the output folder: netsh would take a path with spaces apart.
    const Run shown = run(*netsh, {L"wfp", L"show", L"filters", std::wstring(L"file=") + file}, 120s);
    // The name is relative to the output folder, which main made the current one. A zero exit code
    // is not enough; the file must be there as well.
    if (!shown.ran || shown.exit_code != 0 || !present(file)) return std::nullopt;
    return read_guard_filters(read_file(file), app_id_);
  }

  void core_connect() {
    constexpr std::string_view promise = "the core's own IPv6 connect is not refused";
    const fs::path record = folder_ / to_wide("record-" + core_pid_ + ".txt");
    std::optional<std::string> result;
    // The core makes its connect on its own time after the start was answered, so its record,
    // named by its pid, is polled until a result shows up.
    wait_for([&] { return (result = connect_result(read_file(record))).has_value(); }, 15s);
    if (!result) return report_.fail(promise, "the core recorded no connect in " + to_utf8(record.wstring()));
    judge_connect(promise, *result, false);
  }

  // Called with the guard up and again after the stop, with the same program and target. The pair
  // shows that the refusal came with the guard and went with it.
  void other_connect(std::string_view promise, bool refused_expected) {
    const Run tried = run(self_ / kStandInCore, {std::wstring(L"connect:") + kTarget}, 20s);
    const std::optional<std::string> result = connect_result(tried.out);
    if (!result) return report_.fail(promise, "stand-in-core.exe: " + one_line(tried));
    judge_connect(promise, *result, refused_expected);
  }

  // Wine and a missing route are sorted out first, as neither says anything about filters. After
  // that only 10013 counts as refused: when a refusal is expected, "10013" passes and "timeout"
  // fails; when none is expected, "timeout" or any other Winsock error passes and "10013" fails.
  void judge_connect(std::string_view promise, const std::string& result, bool refused_expected) {
    if (wine_)
      return report_.not_shown(promise,
                               "not shown here: Wine has no filtering platform (" + connect_text(result) + ")");
    if (no_route(result)) return report_.not_shown(promise, "not shown: no IPv6 route (" + connect_text(result) + ")");
    const bool refused = result == std::to_string(kAccessRefused);
    if (refused == refused_expected) {
      report_.pass(promise, connect_text(result));
    } else {
      report_.fail(promise, connect_text(result) + (refused_expected ? ", expected 10013" : ": refused"));
    }
  }

  void helper_log(const std::optional<std::string>& app_id, const std::string& why) {
    constexpr std::string_view promise = "helper log: \"ipv6-guard: installed ... app_id=\" names the core's app id";
    const Run log = ctl({L"logs", L"-n", L"2000"});
    std::string line;
    std::istringstream lines(log.out);
    for (std::string each; std::getline(lines, each);) {
      // Keeps the last match, so an earlier start in the same log does not stand in for the latest
      // one.
      if (each.find("ipv6-guard: installed") != std::string::npos) line = each;
    }
    if (line.empty()) return report_.fail(promise, "no such line; zel-tun-ctl logs: " + one_line(log));
    // The 8 is the length of " app_id=". Without that field the text is empty and the comparison
    // below fails.
    const std::string logged =
        line.substr(line.find(" app_id=") == std::string::npos ? line.size() : line.find(" app_id=") + 8);
    // Cuts at the line end only, not at a space, since the id holds a path that may contain
    // spaces. getline leaves the carriage return of a Windows line in place.
    const std::string logged_id = logged.substr(0, logged.find_first_of("\r\n"));
    if (!app_id) {
      report_.fail(promise, why);
    } else if (logged_id != *app_id) {
      report_.fail(promise, "app_id=" + logged_id + ", the platform's id of the core is " + *app_id);
    } else {
      report_.pass(promise, logged_id);
    }
    constexpr std::string_view same = "helper log: no \"ipv6-guard: app id differs from the core's image\"";
    if (log.out.find("ipv6-guard: app id differs from the core's image") != std::string::npos) {
      report_.fail(same, "the line is there");
    } else {
      report_.pass(same);
    }
  }

  void stop_core() {
    constexpr std::string_view promise = "tarn-stop: the core ends";
    const Run stopped = ctl({L"--json", L"stop", to_wide(core_pid_)});
    // An accepted stop is not enough: the answer must also confirm that the process has exited.
    if (answer_field(stopped.out, "ok") != "true" || answer_field(stopped.out, "exit_confirmed") != "true") {
      report_.fail(promise, one_line(stopped));
    } else {
      report_.pass(promise);
    }
    constexpr std::string_view released = "netsh wfp: no \"ZEL TUN IPv6 guard\" filter after the stop";
    if (wine_) {
      report_.not_shown(released, "not shown here: Wine has no filtering platform and no netsh wfp");
    } else if (const std::optional<GuardFilters> found = show_filters(L"filters-released.xml"); !found) {
      report_.fail(released, "netsh wfp show filters failed");
    } else if (found->count != 0) {
      report_.fail(released, std::to_string(found->count) + " left; see filters-released.xml");
    } else {
      report_.pass(released);
    }
    // Done even when the stop or the filter check failed, so the report shows what other programs
    // now meet.
    other_connect("another program's IPv6 connect is not refused after the release", false);
    // The logs as they stand, for whoever reads this run's results.
    std::ofstream(L"helper.log", std::ios::binary) << ctl({L"logs", L"-n", L"5000"}).out;
    std::ofstream(L"core.log", std::ios::binary) << ctl({L"logs", L"--core", L"-n", L"5000"}).out;
  }

  void route_cleanup() {
    constexpr std::string_view promise = "route-cleanup: the route sweep answers";
    const Run swept = ctl_past_start_sweep({L"--json", L"route-cleanup"});
    if (answer_field(swept.out, "ok") != "true") return report_.fail(promise, one_line(swept));
    report_.pass(promise, "removed " + answer_field(swept.out, "removed"));
  }

  void uninstall() {
    constexpr std::string_view promise = "uninstall: --uninstall removes the service";
    // Without the helper's program, as after a failed copy, there is nothing to run and this
    // promise gets no line; the check below still does.
    if (present(helper())) {
      const Run removed = run(helper(), {L"--uninstall"});
      if (!removed.ran || removed.exit_code != 0) {
        report_.fail(promise, one_line(removed));
      } else if (!wait_for([] { return !service_exists(); }, 30s)) {
        report_.fail(promise, "still registered 30 s later");
      } else {
        report_.pass(promise);
      }
    }
    constexpr std::string_view found = "the machine as found: no service, folder or event source of the run";
    // clean_up removes the folders and a remaining event source itself, so what it returns is what
    // could not be removed.
    if (const std::string left = clean_up(); !left.empty()) {
      report_.fail(found, "left" + left);
    } else {
      report_.pass(found);
    }
  }

  Report& report_;
  std::optional<std::string> wine_;
  fs::path self_;
  fs::path dist_;
  fs::path folder_ = env_folder(L"ProgramFiles", L"C:\\Program Files") / L"ZEL TUN Helper acceptance";
  // Read from the environment when the object is made, so main must set ProgramData for Wine
  // before that.
  fs::path log_folder_ = env_folder(L"ProgramData", L"C:\\ProgramData") / kLogTag;
  std::string core_pid_;
  std::string app_id_;  // the platform's id of the installed core
};

// A folder given on the command line is the only one tried; otherwise the first candidate that
// holds both programs wins.
std::optional<fs::path> find_dist(const fs::path& self, int argc, wchar_t** argv) {
  std::vector<fs::path> candidates;
  if (argc > 1) {
    candidates.emplace_back(argv[1]);
  } else {
    candidates = {self, self.parent_path(),
                  self.parent_path() / to_wide("zel-tun-helper-" + std::string(zel::HELPER_VERSION))};
  }
  for (const fs::path& folder : candidates) {
    if (present(folder / L"zel-tun-helper.exe") && present(folder / L"zel-tun-ctl.exe")) return folder;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const auto program = zel::win::executable_path();
  if (!program || argc > 2) {
    std::fputs("usage: run.cmd [FOLDER of zel-tun-helper.exe and zel-tun-ctl.exe]\n", stderr);
    return 2;
  }
  const fs::path self = program->parent_path();
  const std::optional<std::string> wine = wine_version();
  if (wine) {
    // The service's ProgramData under Wine: its log folder, where the
    // installer makes it and the client reads it.
    SetEnvironmentVariableW(L"ProgramData", L"C:\\users\\Public");
  }
  // Results, the filters as netsh shows them and the logs go here.
  const fs::path out = self / L"out";
  std::error_code ec;
  // Cleared first, so that an XML file or log of an earlier run is not taken for one of this run.
  fs::remove_all(out, ec);
  fs::create_directories(out, ec);
  // filters.xml, filters-released.xml, helper.log and core.log are opened by bare name and land
  // here because of this call.
  SetCurrentDirectoryW(out.c_str());
  Report report(out / L"result.txt");
  if (wine) report.note("under Wine " + *wine + ": what needs the filtering platform is not shown");
  // Only asked on real Windows. It comes before anything is installed, and the refusal still goes
  // into the result file.
  if (!wine && !elevated()) {
    report.fail("run as administrator", "not elevated: run run.cmd from a command prompt opened as administrator");
    return report.finish();
  }
  const std::optional<fs::path> dist = find_dist(self, argc, argv);
  if (!dist) {
    report.fail("the operator's programs", "no zel-tun-helper.exe and zel-tun-ctl.exe found; run.cmd FOLDER");
    return report.finish();
  }
  Acceptance(report, wine, self, *dist).run_all();
  report.note("results, filters and logs in " + to_utf8(out.wstring()));
  return report.finish();
}
