/*
 * Implements a counting semaphore with a first-in-first-out waiter queue. An Acquire either takes
 * its permits at once or queues. A SemaphorePermit returns its count when destroyed, and release
 * then hands permits to queued requests in order. Because order is strict, a large request at the
 * front blocks smaller ones behind it.
 */
#include "sollan_common/async/semaphore.h"

#include "sollan_common/panic.h"

namespace sollan_common::async {
namespace detail {

void SemaphoreState::hand_out(GrantedOps& granted) {
  while (WaiterNode* node = waiters.front()) {
    auto& request = static_cast<Acquire&>(*node);
    // A request whose await already ended elsewhere is skipped; a live one that does not fit holds back
    // everyone behind it.
    if (node->op()->is_waiting() && request.count_ > available) return;
    waiters.remove(*node);
    // A request already removed from the queue that refuses the grant takes no permits.
    if (auto op = node->op()->try_grant(node->branch())) {
      available -= request.count_;
      granted.add(std::move(op));
    }
  }
}

void SemaphoreState::release(std::size_t count) {
  GrantedOps granted;
  std::lock_guard lock(mutex);
  available += count;
  hand_out(granted);
}

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Moving the current contents into a local releases this permit's old count when that local is
    // destroyed.
    SemaphorePermit old(std::move(*this));
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (state_ && count_ > 0) state_->release(count_);
}

SemaphorePermit SemaphorePermit::split(std::size_t count) {
  // Example: splitting 2 off a permit of 5 leaves 3 here and returns a permit of 2 on the same
  // state.
  if (count > count_) panic("cannot split {} permits off a permit of {}", count, count_);
  count_ -= count;
  return SemaphorePermit(state_, count);
}

Acquire::Acquire(Acquire&& other) noexcept
    : WaiterNode(other), state_(std::move(other.state_)), count_(other.count_) {}

void Acquire::arm() {
  detail::GrantedOps granted;
  std::lock_guard lock(state_->mutex);
  // Zero-count requests are granted at once. Otherwise the fast path applies only with no one
  // queued, so a newcomer never jumps ahead of waiters.
  if (count_ == 0 || (state_->waiters.empty() && state_->available >= count_)) {
    if (auto op = this->op()->try_grant(branch())) {
      state_->available -= count_;
      granted.add(std::move(op));
    }
    return;
  }
  state_->waiters.push_back(*this);
}

std::optional<SemaphorePermit> Acquire::try_now() {
  std::lock_guard lock(state_->mutex);
  if (count_ > 0 && (!state_->waiters.empty() || state_->available < count_)) return std::nullopt;
  state_->available -= count_;
  return SemaphorePermit(state_, count_);
}

// Gives the request's count back to the state, which may let queued requests proceed.
void Acquire::revoke() { state_->release(count_); }

void Acquire::detach() {
  detail::GrantedOps granted;
  std::lock_guard lock(state_->mutex);
  if (!linked) return;
  bool was_front = state_->waiters.front() == this;
  state_->waiters.remove(*this);
  // Removing the front waiter may unblock those behind it, so the queue is offered permits again.
  if (was_front) state_->hand_out(granted);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) { return acquire(count).try_now(); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace sollan_common::async
