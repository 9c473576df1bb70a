/*
 * Both sides announce themselves first and withdraw on conflict, so an enter and a begin_sweep
 * that overlap may both be refused.
 */
#include "routes/sweep_gate.h"

namespace zel {

bool SweepGate::enter() {
  ++commands_;
  if (!sweeping_) return true;
  --commands_;
  return false;
}

void SweepGate::leave() { --commands_; }

bool SweepGate::begin_sweep() {
  sweeping_ = true;
  if (commands_ == 0) return true;
  sweeping_ = false;
  return false;
}

void SweepGate::end_sweep() { sweeping_ = false; }

}  // namespace zel
