#include "client/doctor_win.h"

#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "brand/brand_config_win.h"
#include "client/log_reader_win.h"
#include "client/pipe_client_win.h"
#include "client/response_reader.h"
#include "client/server_check_win.h"
#include "common/win/child_process_win.h"
#include "common/win/handle_win.h"
#include "common/win/log_location_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "guard/filter_census_win.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "trust/brand_sidecar_win.h"
#include "trust/core_location_win.h"
#include "trust/descriptor_trust_win.h"
#include "trust/service_query_win.h"

namespace zel {

namespace {

constexpr auto ROUTE_BOUND = std::chrono::seconds(30);

std::optional<std::string> detail(const std::optional<Error>& problem) {
  if (!problem) return std::nullopt;
  return error_detail(*problem);
}

void add_chain(PathVerdicts& verdicts, const std::optional<trust::FolderRefusal>& refusal) {
  if (!refusal) return;
  verdicts.chain_folder = win::to_utf8(refusal->folder.native());
  verdicts.chain_problem = error_detail(refusal->reason);
}

// The helper's program as `--install` judges it: the file and its folder by
// name, and the folders above them as named.
PathVerdicts path_verdicts(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  PathVerdicts verdicts{win::to_utf8(path.native()),
                        detail(check_path_acl(path)),
                        win::to_utf8(folder.native()),
                        detail(check_path_acl(folder)),
                        "",
                        std::nullopt};
  add_chain(verdicts, trust::check_folder_chain(folder));
  return verdicts;
}

}  // namespace

PathVerdicts core_path_verdicts(const std::string& path, const CoreTrust& verdicts) {
  PathVerdicts out{path,
                   detail(verdicts.file_problem),
                   win::to_utf8(verdicts.folder.native()),
                   detail(verdicts.folder_problem),
                   "",
                   std::nullopt};
  add_chain(out, verdicts.chain_refusal);
  return out;
}

namespace {

// The core as "tarn-start" judges it: the file its path names, links
// followed, the folder that file is really in, by handle, and the folders
// above it.
CoreFacts core_facts(const CoreLocation& location) {
  CoreFacts facts;
  facts.path = win::to_utf8(location.path.native());
  facts.from_environment = location.from_environment;
  facts.exists = GetFileAttributesW(location.path.c_str()) != INVALID_FILE_ATTRIBUTES;
  auto file = check_core_file(location.path);
  facts.regular_file = file.ok();
  if (!file) return facts;
  auto final = final_path(file->get());
  if (!final) {
    facts.verdicts = {facts.path, error_detail(final.error()), "", std::nullopt, "", std::nullopt};
    return facts;
  }
  facts.verdicts = core_path_verdicts(facts.path, core_trust(file->get(), *final, &check_handle_acl));
  return facts;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ignored;
  return std::filesystem::equivalent(a, b, ignored);
}

// A REG_EXPAND_SZ value as a service gets it; the variables a path would
// name (%ProgramFiles%, %SystemRoot%) are the same for every account.
std::wstring expanded(const std::wstring& value) {
  const DWORD size = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
  if (size == 0) return value;
  std::wstring out(size, L'\0');
  if (ExpandEnvironmentStringsW(value.c_str(), out.data(), size) == 0) return value;
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

// The log folder by the helper's own rule for it, with the development
// switch as the service sees it.
LogFacts log_facts(const BrandConfig& brand, bool development) {
  const std::filesystem::path folder = win::log_folder(brand.logTag);
  LogFacts facts;
  facts.folder = win::to_utf8(folder.native());
  const LogFolderCheck judged = check_log_folder(folder, development);
  facts.folder_exists = judged.state != LogFolderCheck::State::missing;
  // A history from a folder the helper would not write in may be anyone's.
  if (judged.state == LogFolderCheck::State::untrusted) facts.folder_problem = judged.reason;
  if (judged.state != LogFolderCheck::State::trusted) return facts;
  if (auto tail = read_log_tail(folder / win::HELPER_LOG_NAME, DOCTOR_LOG_LINES)) facts.tail = std::move(*tail);
  return facts;
}

}  // namespace

std::optional<std::string> registry_string(HKEY root, const wchar_t* subkey, const wchar_t* name) {
  DWORD size = 0;
  constexpr DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (RegGetValueW(root, subkey, name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, subkey, name, flags, nullptr, value.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  value.resize(wcsnlen(value.c_str(), value.size()));
  return win::to_utf8(value);
}

Result<std::vector<RouteCandidate>> read_split_default_routes() {
  auto route = win::system_program(L"route.exe");
  if (!route) return std::move(route).error();
  auto listing = win::run_captured(*route, {L"print", L"-4"}, ROUTE_BOUND);
  if (!listing) return std::move(listing).error().error;
  return parse_route_print(listing->out);
}

std::vector<DWORD> processes_named(const std::wstring& file_name) {
  std::vector<DWORD> pids;
  win::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, file_name.c_str(), -1, TRUE) == CSTR_EQUAL) {
      pids.push_back(entry.th32ProcessID);
    }
  }
  return pids;
}

std::vector<Finding> run_doctor_checks(const ClientSetting& setting) {
  std::vector<Finding> findings;
  const std::string& name = setting.brand.serviceName;
  const std::string& pipe = setting.pipe;
  auto query = ServiceQuery::open(name);
  const bool installed = query && query->installed();

  // 1. Registration.
  Result<std::optional<ServiceRegistration>> registration = std::optional<ServiceRegistration>();
  std::optional<std::filesystem::path> program;
  if (!query) {
    registration = query.error();
  } else if (installed) {
    if (auto config = query->config(); config) {
      const std::wstring path = win::to_wide(program_of_binary_path(config->binary_path));
      const DWORD attributes = GetFileAttributesW(path.c_str());
      registration = std::optional(ServiceRegistration{
          *config, attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0});
      program = std::filesystem::path(path);
    } else {
      registration = std::move(config).error();
    }
  }
  findings.push_back(check_registration(name, registration));

  // 2. Status.
  Result<std::optional<ServiceState>> state = std::optional<ServiceState>();
  if (!query) {
    state = query.error();
  } else if (installed) {
    if (auto read = query->state(); read) {
      state = std::optional(*read);
    } else {
      state = std::move(read).error();
    }
  }
  findings.push_back(check_running(name, state));
  // 3 and 4 over one connection: the server is judged before ping is sent.
  Result<std::uint32_t> server_pid = Error("not connected");
  bool owned = true;
  auto answer = exchange_line(win::to_wide(pipe), encode_request("ping"), setting.timeout_ms,
                              [&](HANDLE handle, DWORD pid) -> Status {
                                server_pid = static_cast<std::uint32_t>(pid);
                                // Read only while a service is installed, as every command does.
                                if (state && *state) owned = pipe_owned_by_service(handle);
                                if (state && *state && ((**state).pid != pid || !owned)) {
                                  return Error("not asked: the pipe is not served by the service");
                                }
                                return {};
                              });
  if (!answer && !server_pid) server_pid = answer.error();
  findings.push_back(check_pipe_server(pipe, name, state, server_pid, owned));
  Result<std::string> version = Error("no answer");
  if (!answer) {
    version = answer.error();
  } else if (auto response = parse_response(*answer); !response) {
    version = Error("unreadable answer: " + response.error().message());
  } else if (!response->ok || !response->version) {
    version = Error("unexpected answer: " + *answer);
  } else {
    version = *response->version;
  }
  findings.push_back(check_ping(version, HELPER_VERSION));

  // 5. The helper's own file.
  findings.push_back(check_helper_program(program ? std::optional(path_verdicts(*program)) : std::nullopt));

  // 6. The core: ZEL_NB_CORE as the service sees it, else beside the helper
  // under the name of the helper's own sidecar (read only: a malformed one
  // is the helper's to report, and it falls back on the defaults).
  const auto dev = registry_string(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, L"ZEL_HELPER_DEV");
  const auto core_variable = registry_string(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, L"ZEL_NB_CORE");
  std::optional<std::wstring> variable;
  if (core_variable) variable = expanded(win::to_wide(*core_variable));
  std::optional<CoreLocation> core;
  if (variable && !variable->empty()) {
    core = core_location_of(variable, {}, {});
  } else if (program) {
    const std::filesystem::path folder = program->parent_path();
    const SidecarRead helper_sidecar =
        same_folder(folder, setting.sidecar.path.parent_path()) ? setting.sidecar : read_sidecar(folder);
    auto helper_brand = brand_of(helper_sidecar);
    core = core_location_of(variable, folder, helper_brand ? helper_brand->coreName : BrandConfig{}.coreName);
  }
  findings.push_back(check_core(core ? std::optional(core_facts(*core)) : std::nullopt));

  // 7. The development switch.
  findings.push_back(check_dev_switch(dev));

  // 8. The log.
  findings.push_back(check_log(log_facts(setting.brand, dev == "1")));

  // 9. Leftover routes, unless the helper's own core runs: asked of the
  // helper for each process named like the core.
  std::vector<Result<std::string>> answers;
  if (core) {
    for (const DWORD pid : processes_named(core->path.filename().native())) {
      answers.push_back(exchange_line(win::to_wide(pipe), encode_request("tun-status", pid), setting.timeout_ms,
                                      served_by_service(pipe, name)));
    }
  }
  findings.push_back(check_routes(read_split_default_routes(), helper_core_runs(answers)));

  // 10. Recovery.
  Result<RecoverySettings> recovery = Error("the service " + name + " is not registered");
  if (installed) recovery = query->recovery();
  findings.push_back(check_recovery(name, recovery));

  // 11. Filters of other programs that can override the guard.
  findings.push_back(check_guard_conflicts(read_guard_conflicts()));
  return findings;
}

}  // namespace zel
