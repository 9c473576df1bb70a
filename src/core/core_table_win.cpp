#include "core/core_table_win.h"

#include "core/supervision_calls_win.h"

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

void discard_core(ManagedCore core) {
  // Dropped here: its members go in reverse order of declaration.
  (void)core;
}

}  // namespace zel
