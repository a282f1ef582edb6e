#pragma once
// A counting semaphore whose waiters are served strictly in arrival order, where one request may take
// several permits at once: a request that needs more permits than are free holds back everyone behind it,
// so a large request is never starved by small ones (the arena's head-of-line fairness, the request
// permits of a data-server address). Share it by `std::shared_ptr`; it is neither copied nor moved.
//
//   acquire(n)      the event to await: a `SemaphorePermit` for n permits, in arrival order
//   try_acquire(n)  the permits now, if nobody waits and enough are free
//
// A request: queued -> granted (its permits taken, front of the queue first) -> delivered as a permit.
// A permit returns its permits when destroyed; moving it transfers them. A request cancelled while
// queued takes nothing (and lets those behind it proceed); one cancelled after it was granted but before
// it resumed gives its permits back.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "sollan_common/async/detail/wait_op.h"

namespace sollan_common::async {

namespace detail {
struct SemaphoreState {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  // Under the lock: serve queued requests from the front while the front one fits.
  void hand_out(GrantedOps& granted);
  void release(std::size_t count);

  std::mutex mutex;
  WaiterList waiters;
  std::size_t available;
};
}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  // Moves `count` of these permits into a new permit; panics when fewer are held.
  SemaphorePermit split(std::size_t count);

 private:
  friend class Semaphore;
  friend class Acquire;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Acquire final : public detail::WaiterNode {
 public:
  using result_type = SemaphorePermit;
  Acquire(Acquire&& other) noexcept;
  result_type take() { return SemaphorePermit(state_, count_); }
  // The permits, if nobody waits and enough are free now.
  std::optional<result_type> try_now();

 private:
  friend class Semaphore;
  friend struct detail::SemaphoreState;
  Acquire(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  void arm() override;
  void revoke() override;
  void detach() override;

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Acquire acquire(std::size_t count) { return Acquire(state_, count); }
  std::optional<SemaphorePermit> try_acquire(std::size_t count);
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace sollan_common::async
