#include "core/core_table_win.h"

#include <string>

#include "core/core_stop_win.h"
#include "core/exit_status.h"
#include "core/supervision_calls_win.h"
#include "logging/log_line_win.h"

namespace zel {

CoreTable& core_table() {
  // Never destroyed: the reaper thread, which outlives main(), reads it.
  static CoreTable& table = *new CoreTable;
  return table;
}

SupervisionCalls& supervision_calls() {
  // Never destroyed: the reaper thread, which outlives main(), calls them.
  static SupervisionCalls& calls = *new SupervisionCalls;
  return calls;
}

void hand_out_guard(ManagedCore& core, ReleasedGuards& released) {
  if (core.guard) released.push_back(std::move(*core.guard));
  core.guard.reset();
}

namespace {

// One pass over the table: every core seen exited has its job closed and its
// guard handed out, and with `remove` its record dropped.
void reap(CoreMap& cores, ReleasedGuards& released, bool remove) {
  for (auto it = cores.begin(); it != cores.end();) {
    const DWORD pid = it->first;
    ManagedCore& core = it->second;
    auto exit = query_exit(core.child.process.get());
    if (!exit) {
      log_line("tarn-reap: pid=" + std::to_string(pid) + " query failed: " + exit.error().message() +
               "; retaining guard");
      ++it;
      continue;
    }
    if (!*exit) {
      ++it;
      continue;
    }
    if (core.job || core.guard) {
      log_line("tarn-reap: pid=" + std::to_string(pid) + " status=" + exit_status_text(**exit) +
               "; releasing IPv6 guard");
      core.job.reset();  // ends whatever still runs in it; the guard goes after
      hand_out_guard(core, released);
    }
    it = remove ? cores.erase(it) : std::next(it);
  }
}

}  // namespace

void reap_exited(CoreMap& cores, ReleasedGuards& released) { reap(cores, released, false); }

std::optional<ManagedCore> CoreTable::Locked::take(DWORD pid) {
  auto record = cores_.find(pid);
  if (record == cores_.end()) return std::nullopt;
  ManagedCore core = std::move(record->second);
  cores_.erase(record);
  return core;
}

CoreMap CoreTable::Locked::take_all() { return std::exchange(cores_, CoreMap()); }

void CoreTable::Locked::remove_exited(ReleasedGuards& released) { reap(cores_, released, true); }

}  // namespace zel
