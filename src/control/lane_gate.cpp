/*
 * Moves each ticket from waiting to running to left, or straight from waiting to left. begin() and
 * abandon() compete for a waiting ticket under one mutex, so only one of them succeeds.
 */
#include "control/lane_gate.h"

namespace zel {

std::shared_ptr<LaneGate::Ticket> LaneGate::enter() {
  std::lock_guard<std::mutex> guard(lock_);
  if (occupied_ >= PLACES) return nullptr;
  auto ticket = std::make_shared<Ticket>();
  ticket->queued_ = occupied_ > 0;
  ++occupied_;
  return ticket;
}

bool LaneGate::begin(Ticket& ticket) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ticket.state_ != Ticket::State::waiting) return false;
  ticket.state_ = Ticket::State::running;
  return true;
}

void LaneGate::end(Ticket& ticket) {
  std::lock_guard<std::mutex> guard(lock_);
  // A repeated end(), or one after abandon(), changes nothing: the place is not given back twice.
  if (ticket.state_ != Ticket::State::running) return;
  ticket.state_ = Ticket::State::left;
  --occupied_;
}

bool LaneGate::abandon(Ticket& ticket) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ticket.state_ != Ticket::State::waiting) return false;
  ticket.state_ = Ticket::State::left;
  --occupied_;
  return true;
}

std::size_t LaneGate::occupied() const {
  std::lock_guard<std::mutex> guard(lock_);
  return occupied_;
}

}  // namespace zel
