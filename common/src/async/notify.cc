/*
 * Implements a notification primitive. A Notified records the state's generation when it is made.
 * notify_one wakes one queued waiter, or stores a single notification when no waiter accepts it.
 * notify_waiters raises the generation and wakes every queued waiter. All shared fields change
 * under the state's mutex, and each GrantedOps is declared before its lock_guard, so it outlives
 * the lock.
 */
#include "sollan_common/async/notify.h"

namespace sollan_common::async {
namespace detail {

// Pops waiters until one accepts the grant; a waiter whose try_grant yields nothing is dropped
// from the queue. If the queue empties with no taker, the notification is kept in stored for the
// next waiter.
void NotifyState::give_one(GrantedOps& granted) {
  while (WaiterNode* node = waiters.pop_front()) {
    if (auto op = node->op()->try_grant(node->branch())) {
      static_cast<Notified*>(node)->woken_by_one_ = true;
      granted.add(std::move(op));
      return;
    }
  }
  stored = true;
}

}  // namespace detail

Notified::Notified(Notified&& other) noexcept
    : WaiterNode(other), state_(std::move(other.state_)), generation_(other.generation_) {}

void Notified::arm() {
  detail::GrantedOps granted;
  std::lock_guard lock(state_->mutex);
  // A changed generation means notify_waiters ran after this Notified was made; a stored
  // notification also completes at once without queuing.
  if (state_->generation != generation_ || state_->stored) {
    if (auto op = this->op()->try_grant(branch())) {
      // When the generation is unchanged, the wake came from stored, so that notification is
      // consumed and recorded for revoke.
      woken_by_one_ = state_->generation == generation_;
      if (woken_by_one_) state_->stored = false;
      granted.add(std::move(op));
    }
    return;
  }
  state_->waiters.push_back(*this);
}

std::optional<Notified::result_type> Notified::try_now() {
  std::lock_guard lock(state_->mutex);
  if (state_->generation != generation_) return result_type{};
  if (!state_->stored) return std::nullopt;
  state_->stored = false;
  return result_type{};
}

void Notified::revoke() {
  detail::GrantedOps granted;
  std::lock_guard lock(state_->mutex);  // also orders the read of what the grant wrote
  // A wake taken from notify_one or from stored but then given up is passed on to the next waiter
  // instead of being lost.
  if (woken_by_one_) state_->give_one(granted);
}

void Notified::detach() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.remove(*this);
}

void Notify::notify_one() {
  detail::GrantedOps granted;
  std::lock_guard lock(state_->mutex);
  state_->give_one(granted);
}

void Notify::notify_waiters() {
  detail::GrantedOps granted;
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  while (detail::WaiterNode* node = state_->waiters.pop_front()) {
    if (auto op = node->op()->try_grant(node->branch())) granted.add(std::move(op));
  }
}

Notified Notify::notified() {
  std::lock_guard lock(state_->mutex);
  return Notified(state_, state_->generation);
}

}  // namespace sollan_common::async
