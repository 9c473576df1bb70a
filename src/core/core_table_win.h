// The cores this helper launched: one process-wide table from process id to
// record, behind one lock. Only a core in this table may be stopped, checked
// or released; a record leaves it only through tarn-start (exited cores),
// tarn-stop (a confirmed exit) or the service's stop sequence.
#pragma once

#include <windows.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/win/child_process_win.h"
#include "common/win/handle_win.h"
#include "guard/ipv6_guard_win.h"

namespace zel {

// One launched core. The members are declared in the reverse of their
// disposal order, so that even a record that is simply dropped goes the way
// of discard_core: handles, then job, then guard.
struct ManagedCore {
  // The core's IPv6 guard; absent once released.
  std::optional<Ipv6Guard> guard;
  // The kill-on-close job the process is in; invalid once closed.
  win::UniqueHandle job;
  // Process and primary-thread handles, full access.
  win::ChildProcess child;
  // The last periodic check could not tell whether the guard stands; the
  // next one that cannot either counts the guard as lost.
  bool guard_unconfirmed = false;
};

using CoreMap = std::unordered_map<DWORD, ManagedCore>;

class CoreTable {
 public:
  // The table, held locked for as long as this object lives.
  class Locked {
   public:
    explicit Locked(CoreTable& table) : guard_(table.lock_), cores_(table.cores_) {}
    CoreMap& operator*() { return cores_; }
    CoreMap* operator->() { return &cores_; }
    // Lets go of the table early; the object must not be used afterwards.
    void unlock() { guard_.unlock(); }

   private:
    std::unique_lock<std::mutex> guard_;
    CoreMap& cores_;
  };

  [[nodiscard]] Locked lock() { return Locked(*this); }

 private:
  std::mutex lock_;
  CoreMap cores_;
};

// Created empty at first use; never destroyed, since the reaper thread uses
// it until the process ends.
CoreTable& core_table();

// Disposes of a record already taken out of the table, in this order: the
// process and thread handles, the job (which ends whatever still runs in
// it), then the guard. Releasing the guard first would leave a running core
// unguarded for a moment.
void discard_core(ManagedCore core);

}  // namespace zel
