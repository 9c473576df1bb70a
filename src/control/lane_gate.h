// The admission of one command lane: one request runs, at most one waits
// behind it, and any further request is turned away at once. A lane whose
// command stalls (a user holding the file it opens) then holds two
// requests, never a queue that grows with every client that asks.
//
// A waiting request leaves when its time is up (abandon), or is dropped
// when its turn comes (begin, then the caller's own checks). Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace zel {

class LaneGate {
 public:
  // One admitted request. Its state changes under the gate's lock only.
  class Ticket {
   public:
    // Whether it came while another held the lane: only such a request
    // waited, and its client may have gone meanwhile.
    bool queued() const { return queued_; }

   private:
    friend class LaneGate;
    enum class State { waiting, running, left } state_ = State::waiting;
    bool queued_ = false;
  };

  // A ticket when the lane has room (nothing runs, or one runs and none
  // waits); null when the request is to be turned away.
  std::shared_ptr<Ticket> enter();
  // The ticket's turn has come: true, and it runs, unless it has left.
  bool begin(Ticket& ticket);
  // A running ticket is done, or one that began is dropped.
  void end(Ticket& ticket);
  // The ticket gives up its place: true when it was still waiting (it will
  // never begin), false when it runs already (it must be waited for).
  bool abandon(Ticket& ticket);

  // Admitted tickets that have not ended or left.
  std::size_t occupied() const;

  // Running plus waiting.
  static constexpr std::size_t PLACES = 2;

 private:
  mutable std::mutex lock_;
  std::size_t occupied_ = 0;
};

}  // namespace zel
