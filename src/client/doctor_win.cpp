#include "client/doctor_win.h"

#include <aclapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "brand/brand_config_win.h"
#include "client/log_reader_win.h"
#include "client/pipe_client_win.h"
#include "client/response_reader.h"
#include "common/win/child_process_win.h"
#include "common/win/handle_win.h"
#include "common/win/log_location_win.h"
#include "common/win/os_error_win.h"
#include "common/win/security_win.h"
#include "common/win/text_win.h"
#include "protocol/response.h"

namespace zel {

namespace {

// The rights a signed-in user holds on the manager and on a service of the
// default descriptor: reading, never changing.
constexpr DWORD MANAGER_RIGHTS = SC_MANAGER_CONNECT;
constexpr DWORD SERVICE_RIGHTS = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS;
constexpr auto ROUTE_BOUND = std::chrono::seconds(30);

// An error on one line, its causes after its message: a finding is a line.
std::string one_line(const Error& error) {
  std::string out = error.message();
  for (const std::string& cause : error.causes()) out += ": " + cause;
  return out;
}

// What the manager says of the service; `service` invalid when it is not
// installed.
struct ServiceHandles {
  win::UniqueServiceHandle manager;
  win::UniqueServiceHandle service;
};

Result<ServiceHandles> open_service(const std::string& name) {
  ServiceHandles handles;
  handles.manager.reset(OpenSCManagerW(nullptr, nullptr, MANAGER_RIGHTS));
  if (!handles.manager) return win::last_error("OpenSCManagerW").prefixed("OpenSCManagerW: ");
  const std::wstring wide = win::to_wide(name);
  handles.service.reset(OpenServiceW(handles.manager.get(), wide.c_str(), SERVICE_RIGHTS));
  if (!handles.service) {
    const DWORD code = GetLastError();
    if (code != ERROR_SERVICE_DOES_NOT_EXIST) return win::os_error(code, "OpenServiceW").prefixed("OpenServiceW: ");
  }
  return handles;
}

// A buffer for the manager's two-call queries, aligned for the records in it.
using QueryBuffer = std::vector<std::uint64_t>;

// `call` names the query for the error.
template <class Query>
Result<QueryBuffer> query_sized(std::string_view call, const Query& query) {
  DWORD needed = 0;
  if (!query(nullptr, 0, &needed)) {
    const DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) return win::os_error(code, call);
  }
  QueryBuffer buffer(needed / sizeof(std::uint64_t) + 1);
  const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  if (!query(reinterpret_cast<BYTE*>(buffer.data()), size, &needed)) return win::last_error(call);
  return buffer;
}

// The program a registered binary path names: the quoted part, or all of it.
std::wstring program_of(std::wstring binary) {
  if (!binary.empty() && binary.front() == L'"') {
    const std::size_t end = binary.find(L'"', 1);
    return binary.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  return binary;
}

bool names_regular_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());  // links followed by the open below
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  win::UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(file.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct Descriptor {
  win::UniqueLocal<PSECURITY_DESCRIPTOR> owned;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

Result<Descriptor> read_descriptor(const std::filesystem::path& path) {
  Descriptor d;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                            &d.owner, nullptr, &d.dacl, nullptr, &raw);
  d.owned.reset(raw);
  if (rc != ERROR_SUCCESS)
    return win::os_error(rc, "GetNamedSecurityInfoW")
        .context("cannot read the security of " + win::to_utf8(path.native()));
  return d;
}

// The same judgement as the helper's install and tarn-start.
std::optional<std::string> judge_path(const std::filesystem::path& path) {
  auto trusted = win::TrustedPrincipals::build();
  if (!trusted) return trusted.error().message();
  auto descriptor = read_descriptor(path);
  if (!descriptor) return descriptor.error().message();
  return win::judge_security(descriptor->dacl, descriptor->owner, *trusted);
}

PathVerdicts path_verdicts(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  return {win::to_utf8(path.native()), judge_path(path), win::to_utf8(folder.native()), judge_path(folder)};
}

ServiceRegistration registration_of(const QUERY_SERVICE_CONFIGW& config) {
  ServiceRegistration r;
  const std::wstring binary = config.lpBinaryPathName ? config.lpBinaryPathName : L"";
  r.binary_path = win::to_utf8(binary);
  r.service_type = config.dwServiceType;
  r.start_type = config.dwStartType;
  r.account = win::to_utf8(config.lpServiceStartName ? config.lpServiceStartName : L"");
  const DWORD attributes = GetFileAttributesW(program_of(binary).c_str());
  r.program_exists = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return r;
}

Result<RecoverySettings> recovery_of(SC_HANDLE service) {
  auto actions = query_sized("QueryServiceConfig2W", [service](BYTE* buffer, DWORD size, DWORD* needed) {
    return QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, size, needed);
  });
  if (!actions) return std::move(actions).error().prefixed("QueryServiceConfig2W: ");
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(actions->data());
  RecoverySettings settings;
  settings.reset_period_s = failure->dwResetPeriod;
  for (DWORD k = 0; k < failure->cActions; ++k) {
    settings.actions.push_back(
        {static_cast<std::uint32_t>(failure->lpsaActions[k].Type), failure->lpsaActions[k].Delay});
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag), sizeof flag,
                            &needed)) {
    return win::last_error("QueryServiceConfig2W").prefixed("QueryServiceConfig2W(flag): ");
  }
  settings.on_non_crash_failures = flag.fFailureActionsOnNonCrashFailures != FALSE;
  return settings;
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

bool process_running(const std::wstring& file_name) {
  win::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, file_name.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  }
  return false;
}

Result<std::vector<RouteCandidate>> read_routes() {
  auto route = win::system_program(L"route.exe");
  if (!route) return std::move(route).error();
  auto listing = win::run_captured(*route, {L"print", L"-4"}, ROUTE_BOUND);
  if (!listing) return std::move(listing).error().error;
  return parse_route_print(listing->out);
}

LogFacts log_facts(const BrandConfig& brand) {
  const std::filesystem::path folder = win::log_folder(brand.logTag);
  LogFacts facts;
  facts.folder = win::to_utf8(folder.native());
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  facts.folder_exists = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!facts.folder_exists) return facts;
  if (auto descriptor = read_descriptor(folder); descriptor) {
    facts.folder_problem = log_folder_descriptor_problem(descriptor->owned.get());
  } else {
    facts.folder_problem = descriptor.error().message();
  }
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

std::optional<std::string> log_folder_descriptor_problem(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    return win::last_error("GetSecurityDescriptorControl").prefixed("GetSecurityDescriptorControl: ").message();
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) {
    return win::last_error().prefixed("GetSecurityDescriptorDacl/Owner: ").message();
  }
  auto trusted = win::TrustedPrincipals::build();
  if (!trusted) return trusted.error().message();
  if (auto problem = win::judge_security(present ? dacl : nullptr, owner, *trusted)) return problem;
  // Unprotected, a change to ProgramData's own entries would reach it.
  if ((control & SE_DACL_PROTECTED) == 0) return std::string("its DACL inherits from the folder above");
  return std::nullopt;
}

std::vector<Finding> run_doctor_checks(const BrandConfig& brand, const std::string& pipe, DWORD timeout_ms) {
  std::vector<Finding> findings;
  const std::string& name = brand.serviceName;
  auto handles = open_service(name);
  const SC_HANDLE service = handles && handles->service ? handles->service.get() : nullptr;

  // 1. Registration.
  Result<std::optional<ServiceRegistration>> registration = std::optional<ServiceRegistration>();
  std::optional<std::filesystem::path> program;
  if (!handles) {
    registration = Error(one_line(handles.error()));
  } else if (service) {
    auto config = query_sized("QueryServiceConfigW", [service](BYTE* buffer, DWORD size, DWORD* needed) {
      return QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer), size, needed);
    });
    if (config) {
      const auto* record = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config->data());
      registration = std::optional(registration_of(*record));
      program = std::filesystem::path(program_of(record->lpBinaryPathName ? record->lpBinaryPathName : L""));
    } else {
      registration = std::move(config).error().prefixed("QueryServiceConfigW: ");
    }
  }
  findings.push_back(check_registration(name, registration));

  // 2. Status.
  Result<std::optional<ServiceState>> state = std::optional<ServiceState>();
  if (!handles) {
    state = Error(one_line(handles.error()));
  } else if (service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                             &needed)) {
      state = std::optional<ServiceState>(ServiceState{status.dwCurrentState, status.dwProcessId});
    } else {
      state = win::last_error("QueryServiceStatusEx").prefixed("QueryServiceStatusEx: ");
    }
  }
  findings.push_back(check_running(name, state));

  // 3 and 4 over one connection: the server is judged before ping is sent.
  Result<std::uint32_t> server_pid = Error("not connected");
  auto answer = exchange_line(win::to_wide(pipe), R"({"cmd":"ping"})", timeout_ms, [&](HANDLE, DWORD pid) -> Status {
    server_pid = static_cast<std::uint32_t>(pid);
    if (state && *state && (**state).pid != pid) return Error("not asked: the pipe is not served by the service");
    return {};
  });
  if (!answer && !server_pid) server_pid = Error(one_line(answer.error()));
  findings.push_back(check_pipe_server(pipe, name, state, server_pid));
  Result<std::string> version = Error("no answer");
  if (!answer) {
    version = Error(one_line(answer.error()));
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
  // under the name of the helper's own sidecar.
  const auto dev = registry_string(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, L"ZEL_HELPER_DEV");
  const auto core_variable = registry_string(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, L"ZEL_NB_CORE");
  std::optional<CoreFacts> core;
  std::optional<std::filesystem::path> core_path;
  if (core_variable && !core_variable->empty()) {
    core_path = std::filesystem::path(expanded(win::to_wide(*core_variable)));
  } else if (program) {
    // Read only: a malformed sidecar is the helper's to report.
    BrandConfig helper_brand;
    if (auto text = read_brand_sidecar(program->parent_path())) {
      if (auto parsed = parse_brand_sidecar(*text)) helper_brand = std::move(*parsed);
    }
    core_path = program->parent_path() / win::to_wide(helper_brand.coreName);
  }
  if (core_path) {
    CoreFacts facts;
    facts.path = win::to_utf8(core_path->native());
    facts.from_environment = core_variable && !core_variable->empty();
    facts.exists = GetFileAttributesW(core_path->c_str()) != INVALID_FILE_ATTRIBUTES;
    facts.regular_file = facts.exists && names_regular_file(*core_path);
    if (facts.regular_file) facts.verdicts = path_verdicts(*core_path);
    core = std::move(facts);
  }
  findings.push_back(check_core(core));

  // 7. The development switch.
  findings.push_back(check_dev_switch(dev));

  // 8. The log.
  findings.push_back(check_log(log_facts(brand)));

  // 9. Leftover routes, unless a core is running.
  const bool core_running = core_path && process_running(core_path->filename().native());
  findings.push_back(check_routes(read_routes(), core_running));

  // 10. Recovery.
  Result<RecoverySettings> recovery = Error("the service " + name + " is not registered");
  if (service) recovery = recovery_of(service);
  findings.push_back(check_recovery(name, recovery));
  return findings;
}

}  // namespace zel
