// zel-tun-ctl.exe: talks to the helper over its pipe, one command per run.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brand/brand_config.h"
#include "brand/brand_config_win.h"
#include "client/deploy_record_win.h"
#include "client/doctor_win.h"
#include "client/log_reader_win.h"
#include "client/pipe_client_win.h"
#include "client/report_win.h"
#include "client/response_reader.h"
#include "client/server_check_win.h"
#include "client/terminal_text.h"
#include "common/win/console_win.h"
#include "common/win/handle_win.h"
#include "common/win/log_location_win.h"
#include "common/win/module_path_win.h"
#include "common/win/text_win.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "trust/brand_sidecar_win.h"

namespace zel {
namespace {

// One entry per command: its form after the command's name and what it
// does, as `zel-tun-ctl --help` lists it and `zel-tun-ctl COMMAND --help`
// shows it.
struct CommandHelp {
  std::string_view name;
  std::string_view form;  // the arguments after the name
  std::string_view what;  // lines of 48 columns at most
};

// Feeds the help texts only: run() picks the command by its own comparisons, so a new command
// needs an entry here and a branch there. A name without a branch ends as a bad command line.
constexpr CommandHelp kCommands[] = {
    {"ping", "", "ask the helper for its version"},
    {"start", "-- ARGS...", "launch the core with ARGS"},
    {"stop", "PID", "stop a core the helper launched"},
    {"status", "PID", "report a core and its IPv6 guard"},
    {"route-del", "DEST MASK GATEWAY", "delete one split-default route"},
    {"route-cleanup", "", "delete every split-default route"},
    {"raw", "LINE", "send LINE as it is"},
    {"wait", "[--timeout MS]", "wait until the helper answers ping"},
    {"brand", "[PROGRAM]",
     "print the names the helper beside PROGRAM\n"
     "(default: the one beside this program) takes\n"
     "from its brand sidecar, one name=value a line\n"
     "(--json: one object), as the helper reads it;\n"
     "exit 1 when the sidecar cannot be read, where\n"
     "the helper would not start"},
    {"doctor", "",
     "check this machine's installation of the helper\n"
     "(read only): one line per check, ok, warn or\n"
     "fail, with the remedy; exit 1 when one fails"},
    {"logs", "[--core] [-n N] [--follow] [--raw]",
     "print the last N lines (default 50) of the\n"
     "helper log, or of the core log with --core;\n"
     "--follow keeps printing what is appended. On a\n"
     "console, control characters show escaped\n"
     "(\\x1b) and bytes that are not UTF-8 as U+FFFD;\n"
     "--raw writes the bytes as they are"},
    {"deploy-record", "LINE",
     "append LINE to {ProgramData}\\ZEL TUN Helper\\\n"
     "deploy.log, the deploy scripts' record, the\n"
     "folder first made safe as the helper's log\n"
     "folder is (as an administrator); exit 1 when\n"
     "it could not be written"},
    {"report", "[FILE] [--no-redact]",
     "write what support needs into one new text\n"
     "file (default zel-tun-report-{yyyyMMdd-HHmmss}.txt\n"
     "here; never overwrites): versions, Windows,\n"
     "doctor's findings, the service, the sidecar,\n"
     "split-default routes, the last 256 KiB of both\n"
     "logs. User names become <user> unless\n"
     "--no-redact. Prints the file's path; exit 0\n"
     "when it was written, 1 when it could not be"},
};

constexpr std::string_view kOptions =
    "options (anywhere before --):\n"
    "  --pipe NAME     a pipe name or a full \\\\.\\pipe\\ path; else the brand sidecar's\n"
    "  --json          print the helper's answer line as it is; for doctor, one JSON\n"
    "                  object per check\n"
    "  --timeout MS    give up on the helper after MS milliseconds (default 30000)\n"
    "  --help, -h      after a command: that command's usage\n";

constexpr std::string_view kUsageTail =
    "The brand sidecar zel-tun-helper.brand.json beside this program names the pipe\n"
    "and the log folder {ProgramData}\\{logTag}.\n"
    "exit status:\n"
    "  0  done; the helper answered ok\n"
    "  1  the helper answered ok false, a log could not be read, a doctor check\n"
    "     failed, or a report could not be written\n"
    "  2  bad command line\n"
    "  3  the helper could not be reached, or the pipe is not served by the\n"
    "     installed service\n";

// "  {name} {form}" in 35 columns, then the first line of what it does; the
// other lines below it, indented as far.
std::string command_lines(const CommandHelp& c) {
  // The width includes the two leading blanks and at least one blank before the description.
  constexpr std::size_t kColumn = 35;
  std::string head = "  " + std::string(c.name) + (c.form.empty() ? "" : " " + std::string(c.form));
  std::string out;
  std::string_view what = c.what;
  bool first = true;
  // A head that would leave no blank before the column gets a line of its own, and the description
  // starts below it. "  report [FILE] [--no-redact]" has 29 characters and shares its line; "
  // logs [--core] [-n N] [--follow] [--raw]" has 41 and does not.
  if (head.size() + 1 > kColumn) {
    out += head + "\n";
    head.clear();
  }
  // `first` makes the loop run once even for an empty description, so that the command's name is
  // still printed.
  while (!what.empty() || first) {
    const std::size_t end = what.find('\n');
    const std::string_view line = what.substr(0, end);
    std::string lead = first ? head : std::string();
    lead.resize(kColumn, ' ');
    out += lead + std::string(line) + "\n";
    // The last line has no line feed after it. Without the test, npos + 1 would wrap to 0 and the
    // same text would be taken again without end.
    what = end == std::string_view::npos ? std::string_view() : what.substr(end + 1);
    first = false;
  }
  return out;
}

std::string usage_text() {
  std::string out =
      "usage: zel-tun-ctl [--pipe NAME] [--json] [--timeout MS] COMMAND\n"
      "       zel-tun-ctl COMMAND --help\n"
      "       zel-tun-ctl --help | -h | --version\n"
      "commands:\n";
  for (const CommandHelp& c : kCommands) out += command_lines(c);
  return out + std::string(kOptions) + std::string(kUsageTail);
}

std::string command_usage(const CommandHelp& c) {
  return "usage: zel-tun-ctl [--pipe NAME] [--json] [--timeout MS] " + std::string(c.name) +
         (c.form.empty() ? "" : " " + std::string(c.form)) + "\n" + command_lines(c) + std::string(kOptions);
}

// Scripts depend on these numbers, and kUsageTail explains them to the user: change both together.
enum Exit : int { kExitOk = 0, kExitRefused = 1, kExitUsage = 2, kExitUnreachable = 3 };

constexpr DWORD kDefaultTimeoutMs = 30000;
// A running helper answers ping at once; doctor does not wait out a hung one.
constexpr DWORD kDoctorTimeoutMs = 5000;
// The longest pause between two pings of `wait`.
constexpr DWORD kWaitRetryMs = 100;
constexpr std::uint32_t kDefaultLogLines = 50;
constexpr DWORD kFollowPollMs = 200;

// Returns the exit status, so a caller can report the problem and leave in one statement.
int usage(const std::string& problem) {
  write_stderr("zel-tun-ctl: " + problem + "\nrun zel-tun-ctl --help for the usage\n");
  return kExitUsage;
}

// The sidecar next to this program, read once (on first use) as the helper
// beside it reads its own, and the brand it gives: a malformed sidecar is
// reported once.
struct ClientSidecar {
  SidecarRead read;
  BrandConfig brand;
};

// Makes one try, without the repeated reads of read_sidecar_waiting(). A sidecar that cannot be
// read gives the defaults without a message here; its state stays in `read`, which
// client_setting() hands to doctor and report. With no program path both members keep their
// initial values.
ClientSidecar read_client_sidecar() {
  ClientSidecar sidecar;
  auto exe = win::executable_path();
  if (!exe) return sidecar;
  sidecar.read = read_sidecar(exe->parent_path());
  auto brand = brand_of(sidecar.read);
  if (!brand) {
    write_stderr("zel-tun-ctl: ignoring the brand sidecar: " + brand.error().message() + "\n");
  } else {
    sidecar.brand = std::move(brand).value();
  }
  return sidecar;
}

const ClientSidecar& client_sidecar() {
  // Reading on first use keeps commands that need no brand, such as --help, from touching the
  // sidecar or printing a complaint about it.
  static const ClientSidecar sidecar = read_client_sidecar();
  return sidecar;
}

const BrandConfig& client_brand() { return client_sidecar().brand; }

// Accepts decimal digits only, with nothing before or after them. Empty text, "-1", "+5", "12x"
// and numbers above 4294967295 all give nothing, so 0 is returned only when 0 was typed.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: from_chars() reports success for "12x" and merely stops at the x.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The server's words, made safe for a console: while no service is
// installed, whoever holds the pipe's name answers.
std::string shown_on(bool console, std::string_view text) { return console ? terminal_text(text) : std::string(text); }

// Lists only the fields the answer carries, so the same code serves the answers to different
// commands. The text ends in a line feed, and send_request() adds none.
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

// The global options, as run() collects them before it hands them to a command.
struct Options {
  std::string pipe;
  bool json = false;
  // Left empty when not given, because the default depends on the command: kDefaultTimeoutMs for
  // requests and `wait`, kDoctorTimeoutMs for doctor and report.
  std::optional<DWORD> timeout_ms;

  std::string pipe_text() const {
    std::string path = pipe.empty() ? pipe_path_of(client_brand()) : pipe;
    // Looks at the start of the text only. A name without two leading backslashes is taken as a
    // bare pipe name, so com.nimbrook.tun-helper becomes \\.\pipe\com.nimbrook.tun-helper, while a
    // full path stays as typed.
    if (path.rfind("\\\\", 0) != 0) path = pipe_path_of_name(path);
    return path;
  }
  std::wstring pipe_path() const { return win::to_wide(pipe_text()); }
  // While the brand's service is installed only its process may answer,
  // whichever pipe was named.
  ServerCheck server_check() const { return served_by_service(pipe_text(), client_brand().serviceName); }
};

// Works on the files directly and never asks the helper, so it also serves when the helper is
// down. The folder is judged before the log in it is opened.
int logs(const std::vector<std::string>& rest) {
  bool core = false;
  bool follow = false;
  bool raw = false;
  std::uint32_t lines = kDefaultLogLines;
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == "--core") {
      core = true;
    } else if (rest[k] == "--follow") {
      follow = true;
    } else if (rest[k] == "--raw") {
      // A -n at the end of the line has no number after it and falls through to the usage error
      // below.
      raw = true;
    } else if (rest[k] == "-n" && k + 1 < rest.size()) {
      auto n = parse_u32(rest[++k]);
      if (!n) return usage("-n needs a number of lines");
      lines = *n;
    } else {
      return usage("bad command line for 'logs'");
    }
  }
  const auto folder = win::log_folder(client_brand().logTag);
  const auto path = folder / (core ? win::CORE_LOG_NAME : win::HELPER_LOG_NAME);
  // A folder the helper would not write in may hold anyone's history; one
  // that is not there yet is judged once it is (anyone may make it first).
  LogFolderCheck judged = check_log_folder(folder);
  // Kept for follow_log(), which is told whether the waiting message has been printed already.
  const bool waiting_said = follow && judged.state == LogFolderCheck::State::missing;
  if (waiting_said) write_stderr("zel-tun-ctl: waiting for " + win::to_utf8(path.native()) + "\n");
  // Has no time limit: with --follow the command waits until the folder appears or the user ends
  // it. Without --follow the loop is skipped and a missing folder is an error below.
  while (follow && judged.state == LogFolderCheck::State::missing) {
    Sleep(kFollowPollMs);
    judged = check_log_folder(folder);
  }
  if (judged.state == LogFolderCheck::State::untrusted) {
    write_stderr("zel-tun-ctl: " + judged.refusal + "\n");
    return kExitRefused;
  }
  if (judged.state == LogFolderCheck::State::missing) {
    write_stderr("zel-tun-ctl: cannot open " + win::to_utf8(path.native()) + ": " + win::to_utf8(folder.native()) +
                 " does not exist\n");
    return kExitRefused;
  }
  // Only a console interprets escape sequences; a file or a pipe gets the
  // log's bytes as they are.
  const bool shown = !raw && stdout_is_console();
  // Lives outside the callback because the log arrives in pieces and one converter has to see them
  // all; finish() follows the last piece.
  TerminalText text;
  const LogOutput out = [&](std::string_view bytes) {
    if (shown) {
      write_stdout(text.feed(bytes));
    } else {
      write_stdout(bytes);
    }
  };
  const Status read = follow ? follow_log(path, lines, out, waiting_said) : print_log_tail(path, lines, out);
  // Runs before the result is looked at, so the output is completed even when reading ended in an
  // error.
  if (shown) write_stdout(text.finish());
  if (!read) {
    write_stderr("zel-tun-ctl: " + read.error().long_form_with_call() + "\n");
    return kExitRefused;
  }
  return kExitOk;
}

// Pings until the helper answers or the time is up; for installers and
// scripts that must not talk to the helper before it listens.
int wait_for_helper(const Options& options, const std::vector<std::string>& rest) {
  // `wait --timeout MS` is the global option after the command.
  const DWORD timeout_ms = options.timeout_ms.value_or(kDefaultTimeoutMs);
  // run() has already taken --timeout and its number out, so any word left here is a mistake.
  if (!rest.empty()) return usage("bad command line for 'wait'");
  const std::wstring pipe = options.pipe_path();
  const ServerCheck check = options.server_check();
  // One deadline covers all tries together. It is a tick count since the system started, so
  // changing the clock does not move it.
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  std::string last_problem;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    // Each try gets only the time still left. The comparison guards the unsigned subtraction,
    // which would otherwise wrap to a huge wait once the deadline has passed. With --timeout 0
    // there is still one try.
    const DWORD remaining = now >= end ? 0 : static_cast<DWORD>(end - now);
    auto line = exchange_line(pipe, encode_request("ping"), remaining, check);
    if (line) {
      auto response = parse_response(*line);
      if (response && response->ok) return kExitOk;
      // An answer that is unreadable or says ok false does not end the wait either; only the last
      // problem is kept for the message.
      last_problem = "unexpected answer: " + *line;
    } else {
      last_problem = line.error().long_form_with_call();
    }
    const ULONGLONG after = GetTickCount64();
    if (after >= end) break;
    // Never sleeps past the deadline: with 40 ms left it sleeps 40 ms, not 100. The check above
    // keeps end - after above zero.
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(kWaitRetryMs, end - after)));
  }
  write_stderr("zel-tun-ctl: the helper did not answer within " + std::to_string(timeout_ms) +
               " ms: " + shown_on(stderr_is_console(), last_problem) + "\n");
  // Also returned when something did answer, but never with ok.
  return kExitUnreachable;
}

// Gives doctor and report the same view of the client, so that the two judge the same pipe, brand
// and sidecar.
ClientSetting client_setting(const Options& options, DWORD default_timeout_ms) {
  return {client_brand(), client_sidecar().read, options.pipe_text(), options.timeout_ms.value_or(default_timeout_ms)};
}

// Prints every finding, also after a failed one, and only then chooses the exit status. Warnings
// alone leave it at 0.
int doctor(const Options& options, const std::vector<std::string>& rest) {
  if (!rest.empty()) return usage("bad command line for 'doctor'");
  const auto findings = run_doctor_checks(client_setting(options, kDoctorTimeoutMs));
  bool failed = false;
  for (const Finding& finding : findings) {
    write_stdout((options.json ? finding_json(finding) : finding_line(finding)) + "\n");
    failed = failed || finding.verdict == Verdict::fail;
  }
  return failed ? kExitRefused : kExitOk;
}

// Takes at most one file name. A second name, an empty word or an unknown word with a leading dash
// is a usage error; without a name write_report() gets an empty optional.
int report(const Options& options, const std::vector<std::string>& rest) {
  bool redact = true;
  std::optional<std::string> file;
  for (const std::string& arg : rest) {
    if (arg == "--no-redact") {
      redact = false;
    } else if (!file && !arg.empty() && arg[0] != '-') {
      file = arg;
    } else {
      return usage("bad command line for 'report'");
    }
  }
  auto written = write_report(client_setting(options, kDoctorTimeoutMs), file, redact);
  if (!written) {
    write_stderr("zel-tun-ctl: " + written.error().long_form_with_call() + "\n");
    return kExitRefused;
  }
  // Standard output carries nothing but the path, so a script can take it as it is.
  write_stdout(win::to_utf8(written->native()) + "\n");
  return kExitOk;
}

// The brand as the helper in that folder would take it, read as the helper
// reads it (read_sidecar_waiting): one that cannot be read is the error,
// where the helper would not start; a malformed one gives the defaults, as
// the helper falls back on them.
int brand(const Options& options, const std::vector<std::string>& rest) {
  // Reads on behalf of the helper, not of this client: it goes past client_brand(), whose single
  // read and silent defaults could differ from what the helper would do.
  if (rest.size() > 1) return usage("bad command line for 'brand'");
  std::filesystem::path folder;
  if (rest.empty()) {
    auto exe = win::executable_path();
    if (!exe) {
      write_stderr("zel-tun-ctl: " + exe.error().long_form_with_call() + "\n");
      return kExitRefused;
    }
    folder = exe->parent_path();
  } else {
    // Only the folder of PROGRAM counts, and the file itself is not looked for. C:\Tools\zel.exe
    // leads to C:\Tools; so does C:\Tools\zel, even when zel is a folder.
    folder = std::filesystem::path(win::to_wide(rest[0])).parent_path();
  }
  const SidecarRead read = read_sidecar_waiting(folder);
  const std::string path = win::to_utf8(read.path.native());
  // Has to be tested first, since brand_of() would give the defaults for such a sidecar and the
  // command would print names the helper never uses.
  if (read.state == SidecarRead::State::unreadable) {
    write_stderr("zel-tun-ctl: the brand sidecar " + path + " cannot be read" +
                 (read.error ? ": " + read.error->message() : std::string()) +
                 "; the helper beside it would not start\n");
    return kExitRefused;
  }
  auto parsed = brand_of(read);
  // The defaults stand in for a malformed sidecar, and `state` tells the reader why.
  const BrandConfig names = parsed ? parsed.value() : BrandConfig{};
  const std::string state =
      parsed ? std::string(sidecar_state_name(read.state)) : "malformed (" + parsed.error().message() + ")";
  // The order here is the order of the output, in both forms. The pointers refer to locals that
  // live until the function returns.
  const std::pair<std::string_view, const std::string*> fields[] = {{"serviceName", &names.serviceName},
                                                                    {"pipeName", &names.pipeName},
                                                                    {"coreName", &names.coreName},
                                                                    {"logTag", &names.logTag},
                                                                    {"sidecar", &path},
                                                                    {"sidecarState", &state}};
  std::string out;
  for (const auto& [name, value] : fields) {
    if (options.json) {
      // `out` is empty only before the first field, so the brace is written once and a comma
      // before each later field.
      out += out.empty() ? "{" : ",";
      append_json_string(out, name);
      out += ':';
      append_json_string(out, *value);
    } else {
      out += std::string(name) + "=" + *value + "\n";
    }
  }
  if (options.json) out += "}\n";
  write_stdout(shown_on(stdout_is_console(), out));
  return kExitOk;
}

// Sends one request and turns the outcome into the exit status: 3 when the exchange failed, 1 when
// the answer is unreadable or says ok false, 0 when it says ok.
int send_request(const Options& options, const std::string& request) {
  auto line = exchange_line(options.pipe_path(), request, options.timeout_ms.value_or(kDefaultTimeoutMs),
                            options.server_check());
  if (!line) {
    write_stderr("zel-tun-ctl: " + line.error().long_form_with_call() + "\n");
    return kExitUnreachable;
  }
  auto response = parse_response(*line);
  // Printed before the parse result is checked, so a caller using --json sees the line even when
  // this client cannot read it.
  if (options.json) write_stdout(shown_on(stdout_is_console(), *line) + "\n");
  if (!response) {
    write_stderr("zel-tun-ctl: unreadable response: " + shown_on(stderr_is_console(), response.error().message()) +
                 "\n");
    return kExitRefused;
  }
  if (!options.json) write_stdout(shown_on(stdout_is_console(), describe(*response)));
  return response->ok ? kExitOk : kExitRefused;
}

// Gives null for an unknown name. The pointer is into kCommands and stays valid for the whole run.
const CommandHelp* find_command(std::string_view name) {
  for (const CommandHelp& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Sorts the words into options, command and arguments in one pass, then answers help, then runs
// the command. A usage error in the pass returns at once, even when --help would follow.
int run(std::vector<std::string> args) {
  // The global options anywhere before "--"; the command is the first other
  // word, and every word after it (and "--" with all that follows, the
  // core's arguments) is the command's.
  Options options;
  bool help = false;
  std::string command;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The "--" itself is kept, because `start` insists on it as its first argument. In `start --
      // --json` the --json therefore reaches the core and is not read as a global option.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") {
      // Only noted here: the command may still follow, so `--help ping` and `ping --help` give the
      // same text.
      help = true;
    } else if (arg == "--version" && command.empty()) {
      write_stdout("zel-tun-ctl " + std::string(HELPER_VERSION) + "\n");
      return kExitOk;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--pipe" && i + 1 < args.size()) {
      // Takes the next word whatever it looks like, even "--". Without a next word this branch
      // does not match, and --pipe is treated like any other word.
      options.pipe = args[++i];
    } else if (arg == "--timeout" && i + 1 < args.size()) {
      auto ms = parse_u32(args[++i]);
      if (!ms) return usage("--timeout needs milliseconds");
      options.timeout_ms = *ms;
    } else if (command.empty()) {
      // Only the first word that is no option can be the command, so a dashed word here is
      // unknown. After the command such words go to `rest`, and the command judges them itself.
      if (arg.size() > 1 && arg[0] == '-') return usage("unknown option " + arg);
      command = arg;
    } else {
      rest.push_back(arg);
    }
  }
  if (help) {
    if (command.empty()) {
      write_stdout(usage_text());
      return kExitOk;
    }
    const CommandHelp* known = find_command(command);
    if (!known) return usage("unknown command '" + command + "'");
    write_stdout(command_usage(*known));
    return kExitOk;
  }
  if (command.empty()) return usage("no command");

  // These commands do more than send one request and print its answer, so each has its own
  // function. `logs` gets no options because neither the pipe nor the timeout matters to it.
  if (command == "logs") return logs(rest);
  if (command == "wait") return wait_for_helper(options, rest);
  if (command == "doctor") return doctor(options, rest);
  if (command == "brand") return brand(options, rest);
  if (command == "report") return report(options, rest);
  if (command == "deploy-record") {
    if (rest.size() != 1) return usage("bad command line for 'deploy-record'");
    if (auto recorded = append_deploy_record(rest[0]); !recorded) {
      write_stderr("zel-tun-ctl: deploy.log: " + recorded.error().long_form_with_call() + "\n");
      return kExitRefused;
    }
    return kExitOk;
  }

  // The line goes out without encode_request(), exactly as typed. Any other number of arguments
  // falls through to the usage error at the end.
  if (command == "raw" && rest.size() == 1) return send_request(options, rest[0]);
  Request request;
  // Each branch tests the name together with the number of arguments, so a known command with a
  // wrong count ends in the same usage error as an unknown one.
  if ((command == "ping" || command == "route-cleanup") && rest.empty()) {
    request.cmd = command;
  } else if (command == "start" && !rest.empty() && rest[0] == "--") {
    // The names on the wire differ from those typed: start is tarn-start, stop is tarn-stop and
    // status is tun-status.
    request.cmd = "tarn-start";
    // Skips the "--". With nothing after it the core is started with an empty argument list.
    request.args.assign(rest.begin() + 1, rest.end());
  } else if ((command == "stop" || command == "status") && rest.size() == 1) {
    auto pid = parse_u32(rest[0]);
    if (!pid) return usage("PID must be a number");
    request.cmd = command == "stop" ? "tarn-stop" : "tun-status";
    request.pid = *pid;
  } else if (command == "route-del" && rest.size() == 3) {
    request.cmd = "route-del";
    // The three texts are sent as typed; this client does not parse them.
    request.dest = rest[0];
    request.mask = rest[1];
    request.gateway = rest[2];
  } else {
    return usage("bad command line for '" + command + "'");
  }
  return send_request(options, encode_request(request));
}

}  // namespace
}  // namespace zel

int main() {
  int argc = 0;
  // Takes the arguments from the wide command line, because the narrow argv of main() comes in the
  // ANSI code page and can lose characters. The array is one block that the caller must free,
  // which the holder does.
  zel::win::UniqueLocal<LPWSTR*> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  if (!argv) return 1;
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's name. From here on all text is UTF-8.
  for (int i = 1; i < argc; ++i) args.push_back(zel::win::to_utf8(argv.get()[i]));
  return zel::run(std::move(args));
}
