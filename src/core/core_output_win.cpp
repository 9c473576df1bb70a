/*
 * Sets up the process-wide writer for core output and makes captures on it. The writer gets
 * callbacks that prepare its folder and send its own troubles to the helper's logging.
 */
#include "core/core_output_win.h"

#include "brand/brand_config_win.h"
#include "common/win/log_location_win.h"
#include "logging/log_line_win.h"
#include "rolling_log/helper_log_win.h"
#include "rolling_log/log_folder_win.h"

namespace zel {

namespace {

void log_to_helper_log(std::string_view message) { log_line(message); }

Status prepare_folder_logged(const std::filesystem::path& folder) {
  auto prepared = prepare_log_folder(folder);
  if (!prepared) return std::move(prepared).error();
  // The outer value says the folder was prepared; the inner optional is a message that may come
  // with that success, logged here because the returned Status cannot carry it.
  if (*prepared) log_line(**prepared);
  return {};
}

CoreLogWriter::Options writer_options() {
  CoreLogWriter::Options options;
  options.make_folder = &prepare_folder_logged;
  options.report_failure = [](std::string_view detail) { report_log_failure(detail); };
  return options;
}

}  // namespace

const Result<CoreLogWriter>& core_log_writer() {
  // Never destroyed: its writer thread is never joined, and the cores'
  // output readers, which outlive main(), still send to it.
  static const Result<CoreLogWriter>& writer = *new Result<CoreLogWriter>(CoreLogWriter::start(
      win::log_folder(brand_config().logTag) / win::CORE_LOG_NAME, &log_to_helper_log, writer_options()));
  return writer;
}

// The Result is passed whole, so a writer that failed to start arrives as its stored error.
std::optional<CoreLogCapture> prepare_core_capture() { return prepare_capture(core_log_writer(), &log_to_helper_log); }

}  // namespace zel
