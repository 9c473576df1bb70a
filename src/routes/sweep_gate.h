// Keeps the service's own route sweeps and the commands that make or remove
// routes apart: while a sweep runs, "tarn-start" and the route commands are
// answered busy, so no new core's routes meet the sweep; a sweep that finds
// one of those commands running does not begin. Lock-free: the command
// counts itself in before it looks at the sweep, the sweep marks itself
// before it looks at the commands, so at least one of them sees the other.
#pragma once

#include <atomic>

namespace zel {

inline constexpr const char* SWEEP_BUSY = "busy: the helper is removing routes left from before its start";

class SweepGate {
 public:
  // A command's side: true and counted until leave(), or false (counted
  // out again) while a sweep runs.
  bool enter();
  void leave();

  // The sweep's side (one sweeper at a time): true when no command runs,
  // and commands are turned away until end_sweep(); false otherwise.
  bool begin_sweep();
  void end_sweep();
  bool sweeping() const { return sweeping_; }

 private:
  std::atomic<int> commands_{0};
  std::atomic<bool> sweeping_{false};
};

}  // namespace zel
