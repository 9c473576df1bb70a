#include "core/core_table_win.h"

#include <string>

#include "core/core_stop_win.h"
#include "core/exit_status.h"
#include "logging/log_line_win.h"

namespace zel {

namespace {

// Moves the guard of `core`, if it has one, to `released`.
void hand_out_guard(ManagedCore& core, ReleasedGuards& released) {
  if (core.guard) released.push_back(std::move(*core.guard));
  core.guard.reset();
}

// One pass over the table: every core seen exited has its job closed and its
// guard handed out, and with `remove` its record dropped.
void reap(const SupervisionCalls& calls, CoreMap& cores, ReleasedGuards& released, bool remove) {
  for (auto it = cores.begin(); it != cores.end();) {
    const DWORD pid = it->first;
    ManagedCore& core = it->second;
    auto exit = query_exit(calls, core.child.process.get());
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

std::optional<ManagedCore> CoreTable::Locked::take(DWORD pid) {
  auto node = table_.cores_.extract(pid);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

ManagedCore* CoreTable::Locked::find(DWORD pid) {
  auto record = table_.cores_.find(pid);
  return record == table_.cores_.end() ? nullptr : &record->second;
}

CoreMap CoreTable::Locked::take_all() { return std::exchange(table_.cores_, CoreMap()); }

void CoreTable::Locked::reap_exited(ReleasedGuards& released) { reap(calls(), table_.cores_, released, false); }

void CoreTable::Locked::remove_exited(ReleasedGuards& released) { reap(calls(), table_.cores_, released, true); }

}  // namespace zel
