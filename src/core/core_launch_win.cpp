#include "core/core_launch_win.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/win/child_process_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "core/ansi_best_fit_win.h"
#include "core/core_location_win.h"
#include "core/core_stop_win.h"
#include "core/core_table_win.h"
#include "core/data_path_win.h"
#include "core/launch_args.h"
#include "core/start_rate.h"
#include "logging/log_line_win.h"
#include "logging/service_event_win.h"
#include "trust/alarm_texts.h"

namespace zel {

namespace {

// Logs "ipv6-guard: app id differs from the core's image: id={id}
// image={image}" when they differ, and the first time for this supervisor
// also to the Application log: on Windows the two are expected to agree, so
// the line is what would tell otherwise.
void check_app_id_against_image(CoreSupervisor& supervisor, const Ipv6Guard& guard, HANDLE process) {
  const auto image = image_differs_from_app_id(guard, process);
  if (!image) return;
  const std::string detail = "id=" + guard.app_id + " image=" + *image;
  log_line(std::string(alarm::APP_ID_DIFFERS) + ": " + detail);
  if (supervisor.first_app_id_mismatch()) report_service_event(ServiceEvent::app_id_mismatch, detail);
}

constexpr const char* kStillRunning = "managed core still running; stop it before starting another";

// What a launch has built so far; whatever is still here when the launch
// ends is undone by dropping it. Members go in reverse order of declaration:
// the job first (ending the core), the guard (which logs its release) last.
struct Building {
  std::optional<Ipv6Guard> guard;
  win::UniqueHandle job;
};

// The core's standard handles: input from the null device, output on pipes
// to the capture when there is one, otherwise to the null device.
struct CoreStreams {
  win::UniqueFile input;
  win::UniqueFile null_output;
  std::optional<win::OutputPipe> out;
  std::optional<win::OutputPipe> err;
};

Result<CoreStreams> open_streams(bool captured) {
  CoreStreams streams;
  auto input = win::open_null_device(GENERIC_READ);
  if (!input) return std::move(input).error();
  streams.input = std::move(input).value();
  if (!captured) {
    auto output = win::open_null_device(GENERIC_WRITE);
    if (!output) return std::move(output).error();
    streams.null_output = std::move(output).value();
    return streams;
  }
  auto out = win::make_output_pipe(CORE_OUTPUT_PIPE_SIZE);
  if (!out) return std::move(out).error();
  auto err = win::make_output_pipe(CORE_OUTPUT_PIPE_SIZE);
  if (!err) return std::move(err).error();
  streams.out = std::move(out).value();
  streams.err = std::move(err).value();
  return streams;
}

// Creates the core suspended, so that it joins its job before its first
// instruction. `core` is its final path, which also gives its working folder. The helper's copies of the child's ends
// are closed at once, so that the capture sees the end of the output when the core ends.
Result<win::ChildProcess> create_core(const std::filesystem::path& core, const std::vector<std::string>& args,
                                      CoreStreams& streams) {
  std::vector<std::wstring> wide_args;
  wide_args.reserve(args.size());
  for (const std::string& arg : args) wide_args.push_back(win::to_wide(arg));
  win::SpawnOptions options;
  options.input = streams.input.get();
  options.output = streams.out ? streams.out->write.get() : streams.null_output.get();
  options.error = streams.err ? streams.err->write.get() : streams.null_output.get();
  options.working_folder = core.parent_path();
  options.creation_flags = CREATE_SUSPENDED;
  auto child = win::spawn_process(core, wide_args, options);
  streams.input.reset();
  streams.null_output.reset();
  if (streams.out) streams.out->write.reset();
  if (streams.err) streams.err->write.reset();
  return child;
}

void log_spawned(DWORD pid, const std::filesystem::path& core, bool guarded) noexcept {
  try {
    log_line("tarn-start: spawned nb-core pid=" + std::to_string(pid) + " bin=" + win::to_utf8(core.native()) +
             " ipv6Guard=" + (guarded ? "true" : "false"));
  } catch (...) {  // the entry's text could not be made; the launch stands
  }
}

Response launched(DWORD pid, bool guarded) noexcept {
  Response response = ok_response();
  response.pid = pid;
  response.ipv6_guard = guarded;
  return response;
}

// A core that was created but must not run: stop it and dispose of all. If
// the stop cannot be confirmed, the record is kept (job closed, guard kept)
// so that the reaper releases the guard once the core is gone, and its pid
// is reported.
Response abandon_core(CoreTable::Locked& cores, DWORD pid, win::ChildProcess child, Building built,
                      const std::string& err) {
  if (auto stopped = stop_and_confirm(cores.calls(), child.process.get()); !stopped) {
    // The job is closed as the function returns; the guard stays with the record.
    cores.add(pid, ManagedCore{std::move(built.guard), win::UniqueHandle(), std::move(child)});
    Response response = error_response(err + "; " + std::string(alarm::STOP_FAILED) + ": " + stopped.error().message());
    response.pid = pid;
    return response;
  }
  // The core's handles go first, then what was built, as it is dropped.
  child.process.reset();
  child.thread.reset();
  return error_response(err);
}

}  // namespace

Response launch_core(CoreSupervisor& supervisor, RefusalLog& refusals, const Request& request,
                     const ClientIdentity& client) {
  const SupervisionCalls& calls = supervisor.calls();
  if (auto valid = validate_launch_args(request.args, system_best_fit); !valid) {
    return error_response("arg validation: " + valid.error().message());
  }
  // Where the core will write as SYSTEM: the asker's own, and no link.
  for (const std::string& path : data_paths(request.args)) {
    if (auto mine = check_data_path(path, client.sid); !mine) {
      return error_response("arg validation: " + mine.error().message());
    }
  }
  // Written once the launch goes ahead; a refusal goes through the bound.
  RequestRecord record(refusals, requested_by("tarn-start", client));
  if (auto wait = supervisor.start_rate().take(client.sid)) {
    std::string why = too_many_starts(*wait);
    record.add(why);
    return error_response(std::move(why));
  }
  auto vetted = vet_core(calls.open_core_file);
  if (!vetted) {
    // The answer carries the fixed text clients match; the log also gets
    // the system's error beneath it.
    // Held by the request's record like every entry of a refusal: a user
    // who holds the core open cannot flood the log with these.
    if (!vetted.error().call().empty()) record.add("tarn-start: " + vetted.error().long_form_with_call());
    return error_response(vetted.error().message());
  }
  // Held open until the process exists, so the file that was checked stays
  // the file compared with the process's image.
  const VettedCore core = std::move(vetted).value();
  if (auto reaper = supervisor.ensure_reaper(); !reaper) return error_response(reaper.error().message());

  // Released once the table's lock is let go: declared before it.
  ReleasedGuards released;
  // Held to the end: concurrent launches are strictly one after the other.
  auto cores = supervisor.table().lock();
  // A core running, or whose state is unknown, stays.
  cores.remove_exited(released);
  if (!cores.empty()) return error_response(kStillRunning);
  record.changed();

  Building built;
  const bool tun_mode = std::find(request.args.begin(), request.args.end(), "--tun_mode") != request.args.end();
  if (tun_mode) {
    auto guard = install_guard(core.final_path);
    if (!guard) {
      log_line("ipv6-guard: install failed: " + guard.error().message());
      return error_response(guard.error().message());
    }
    built.guard = std::move(guard).value();
    auto job = calls.create_job();
    if (!job) {
      return error_response("create core job: " + job.error().message());
    }
    built.job = std::move(job).value();
    if (auto configured = calls.configure_job(built.job.get()); !configured) {
      return error_response("configure core job: " + configured.error().message());
    }
  }

  std::optional<CoreLogCapture> capture = supervisor.prepare_capture();
  auto streams = open_streams(capture.has_value());
  Result<win::ChildProcess> child =
      streams ? create_core(core.final_path, request.args, *streams) : std::move(streams).error();
  if (!child) {
    return error_response("spawn nb-core failed: " + child.error().message());
  }
  const DWORD pid = GetProcessId(child->process.get());
  // The final path was resolved again by the process creation: the core
  // must be the very file that was checked, or it never runs.
  if (auto image = calls.image_id(child->process.get()); !image || !(*image == core.id)) {
    const std::string err = image ? "core changed between its check and its launch: " + win::to_utf8(core.path.native())
                                  : "spawn nb-core failed: " + image.error().message();
    if (image) log_line("tarn-start: " + err);
    return abandon_core(cores, pid, std::move(child).value(), std::move(built), err);
  }
  // The guard permits its core by name: the kernel's name of the image
  // must be that id, or the core's own IPv6 is blocked. Told, not refused:
  // nobody else's IPv6 leaks either way.
  if (built.guard) check_app_id_against_image(supervisor, *built.guard, child->process.get());
  if (capture) attach_capture(std::move(*capture), pid, std::move(streams->out->read), std::move(streams->err->read));

  if (built.job && !calls.assign_to_job(built.job.get(), child->process.get())) {
    const Error failure = win::last_error("AssignProcessToJobObject");
    const std::string err = "assign core job pid=" + std::to_string(pid) + ": " + failure.message();
    log_line("tarn-start: " + err + "; stopping pid=" + std::to_string(pid));
    return abandon_core(cores, pid, std::move(child).value(), std::move(built), err);
  }
  if (calls.resume_thread(child->thread.get()) == static_cast<DWORD>(-1)) {
    const Error failure = win::last_error("ResumeThread");
    const std::string err = "spawn nb-core failed: " + failure.message();
    return abandon_core(cores, pid, std::move(child).value(), std::move(built), err);
  }
  const bool guarded = built.guard.has_value();
  cores.add(pid, ManagedCore{std::move(built.guard), std::move(built.job), std::move(child).value()});
  // From here on nothing may turn the launch into a failure answer.
  log_spawned(pid, core.path, guarded);
  return launched(pid, guarded);
}

}  // namespace zel
