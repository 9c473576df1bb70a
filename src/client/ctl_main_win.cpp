// zel-tun-ctl.exe: talks to the helper over its pipe, one command per run.
#include <windows.h>

#include <shellapi.h>

#include <charconv>
#include <string>
#include <vector>

#include "brand/brand_config.h"
#include "brand/brand_config_win.h"
#include "client/pipe_client_win.h"
#include "client/response_reader.h"
#include "common/win/console_win.h"
#include "common/win/handle_win.h"
#include "common/win/module_path_win.h"
#include "common/win/text_win.h"

namespace zel {
namespace {

constexpr const char* kUsage =
    "usage: zel-tun-ctl [--pipe NAME] [--json] [--timeout MS] COMMAND\n"
    "commands:\n"
    "  ping\n"
    "  start -- ARGS...                 launch the core with ARGS\n"
    "  stop PID                         stop a core the helper launched\n"
    "  status PID                       report a core and its IPv6 guard\n"
    "  route-del DEST MASK GATEWAY      delete one split-default route\n"
    "  route-cleanup                    delete every split-default route\n"
    "  raw LINE                         send LINE as it is\n"
    "The pipe is --pipe (a name or a full \\\\.\\pipe\\ path), else the brand sidecar's.\n";

int usage(const std::string& problem) {
  write_stderr("zel-tun-ctl: " + problem + "\n" + kUsage);
  return 2;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// The brand's pipe, read from the sidecar next to this program.
std::string brand_pipe_path() {
  auto exe = win::executable_path();
  if (!exe) return pipe_path_of(BrandConfig{});
  const auto text = read_brand_sidecar(exe->parent_path());
  if (!text) return pipe_path_of(BrandConfig{});
  auto brand = parse_brand_sidecar(*text);
  if (!brand) {
    write_stderr("zel-tun-ctl: ignoring the brand sidecar: " + brand.error().message() + "\n");
    return pipe_path_of(BrandConfig{});
  }
  return pipe_path_of(*brand);
}

std::optional<std::uint32_t> parse_u32(const std::string& text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string describe(const Response& r) {
  std::string out = r.ok ? "ok" : "failed";
  if (r.version) out += "\n  version: " + *r.version;
  if (r.pid) out += "\n  pid: " + std::to_string(*r.pid);
  if (r.removed) out += "\n  removed: " + std::to_string(*r.removed);
  if (r.exit_confirmed) out += std::string("\n  exit confirmed: ") + (*r.exit_confirmed ? "yes" : "no");
  if (r.error) out += "\n  error: " + *r.error;
  if (r.capabilities) {
    out += "\n  capabilities:";
    for (const std::string& c : *r.capabilities) out += " " + c;
  }
  if (r.ipv6_guard) out += std::string("\n  ipv6 guard: ") + (*r.ipv6_guard ? "on" : "off");
  return out + "\n";
}

int run(std::vector<std::string> args) {
  std::string pipe;
  bool json = false;
  DWORD timeout_ms = 30000;
  std::size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--pipe" && i + 1 < args.size()) {
      pipe = args[++i];
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      auto ms = parse_u32(args[++i]);
      if (!ms) return usage("--timeout needs milliseconds");
      timeout_ms = *ms;
    } else {
      return usage("unknown option " + args[i]);
    }
  }
  if (i == args.size()) return usage("no command");
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  std::string request;
  if (command == "ping" && rest.empty()) {
    request = R"({"cmd":"ping"})";
  } else if (command == "route-cleanup" && rest.empty()) {
    request = R"({"cmd":"route-cleanup"})";
  } else if (command == "start" && !rest.empty() && rest[0] == "--") {
    request = R"({"cmd":"tarn-start","args":[)";
    for (std::size_t k = 1; k < rest.size(); ++k) request += (k > 1 ? "," : "") + json_string(rest[k]);
    request += "]}";
  } else if ((command == "stop" || command == "status") && rest.size() == 1) {
    auto pid = parse_u32(rest[0]);
    if (!pid) return usage("PID must be a number");
    request = std::string(R"({"cmd":")") + (command == "stop" ? "tarn-stop" : "tun-status") + R"(","pid":)" +
              std::to_string(*pid) + "}";
  } else if (command == "route-del" && rest.size() == 3) {
    request = R"({"cmd":"route-del","dest":)" + json_string(rest[0]) + R"(,"mask":)" + json_string(rest[1]) +
              R"(,"gateway":)" + json_string(rest[2]) + "}";
  } else if (command == "raw" && rest.size() == 1) {
    request = rest[0];
  } else {
    return usage("bad command line for '" + command + "'");
  }

  if (pipe.empty()) pipe = brand_pipe_path();
  if (pipe.rfind("\\\\", 0) != 0) pipe = "\\\\.\\pipe\\" + pipe;

  auto line = exchange_line(win::to_wide(pipe), request, timeout_ms);
  if (!line) {
    write_stderr("zel-tun-ctl: " + line.error().long_form() + "\n");
    return 1;
  }
  auto response = parse_response(*line);
  if (json) write_stdout(*line + "\n");
  if (!response) {
    write_stderr("zel-tun-ctl: unreadable response: " + response.error().message() + "\n");
    return 1;
  }
  if (!json) write_stdout(describe(*response));
  return response->ok ? 0 : 1;
}

}  // namespace
}  // namespace zel

int main() {
  int argc = 0;
  zel::win::UniqueLocal<LPWSTR*> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  if (!argv) return 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(zel::win::to_utf8(argv.get()[i]));
  return zel::run(std::move(args));
}
