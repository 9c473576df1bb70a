// The cores this helper launched: a table from process id to record, behind
// one lock, owned by the helper's CoreSupervisor. Only a core in this table
// may be stopped, checked or released; a record leaves it only through
// tarn-start (exited cores), tarn-stop (a confirmed exit) or the stop
// sequence, each by one of the operations of CoreTable::Locked.
#pragma once

#include <windows.h>

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/win/child_process_win.h"
#include "common/win/handle_win.h"
#include "core/supervision_calls_win.h"
#include "guard/ipv6_guard_win.h"

namespace zel {

// One launched core. The members are declared in the reverse of their
// disposal order, so that a dropped record goes the one safe way: handles,
// then the job (which ends whatever still runs in it), then the guard.
// Releasing the guard first would leave a running core unguarded for a
// moment.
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

// Guards taken out of the table, to be released (dropped) once the table is
// unlocked: a release may wait for the filtering engine, which another
// program may hold, and must not hold every command meanwhile.
using ReleasedGuards = std::vector<Ipv6Guard>;

class CoreTable {
 public:
  // `calls` (the exit query's and the termination's) must outlive the table.
  explicit CoreTable(const SupervisionCalls& calls) : calls_(calls) {}
  CoreTable(const CoreTable&) = delete;
  CoreTable& operator=(const CoreTable&) = delete;

  // The table, held locked for as long as this object lives. Callers go
  // through its operations only.
  class Locked {
   public:
    explicit Locked(CoreTable& table) : guard_(table.lock_), table_(table) {}
    const SupervisionCalls& calls() const { return table_.calls_; }

    bool empty() const { return table_.cores_.empty(); }
    std::size_t size() const { return table_.cores_.size(); }
    // The record of `pid`, or null.
    ManagedCore* find(DWORD pid);
    // Every record, by pid, for a pass over all of them.
    CoreMap::iterator begin() { return table_.cores_.begin(); }
    CoreMap::iterator end() { return table_.cores_.end(); }
    // Records a launched core; `pid` is not in the table.
    void add(DWORD pid, ManagedCore core) { table_.cores_.emplace(pid, std::move(core)); }
    // Lets go of the table early; the object must not be used afterwards.
    void unlock() { guard_.unlock(); }

    // Takes the record of `pid` out; nothing when the table has none.
    std::optional<ManagedCore> take(DWORD pid);
    // Takes every record out.
    CoreMap take_all();
    // Closes the job of every core whose exit is seen and moves its guard
    // to `released`, logging it once per core ("tarn-reap: pid={pid}
    // status={status}; releasing IPv6 guard"; a core whose exit cannot be
    // read: "... query failed: {err}; retaining guard"). Records stay.
    void reap_exited(ReleasedGuards& released);
    // reap_exited, and the records of the cores seen exited taken out and
    // dropped (their guards are in `released`).
    void remove_exited(ReleasedGuards& released);

   private:
    std::unique_lock<std::mutex> guard_;
    CoreTable& table_;
  };

  [[nodiscard]] Locked lock() { return Locked(*this); }

 private:
  const SupervisionCalls& calls_;
  std::mutex lock_;
  CoreMap cores_;
};

}  // namespace zel
