#pragma once
// A wake-up signal between tasks that stores one wake-up when nobody waits, so a signal given just before
// the other side starts waiting is not lost (shutdown signals, a processor's "work queued", a count-down
// reaching zero). Share it by `std::shared_ptr`; it is neither copied nor moved.
//
//   notify_one()      wakes the longest-waiting waiter, or stores one wake-up (several coalesce into one)
//   notify_waiters()  wakes every waiter registered now, including `Notified` events made but not yet
//                     awaited; stores nothing
//   notified()        the event to await (`wait`, `select`); it registers for `notify_waiters` when made,
//                     so it can be made under the caller's lock and awaited after releasing it
//
// Stored wake-up: none -> stored (notify_one with nobody waiting) -> none (taken by the next wait).
// A waiter cancelled before it was woken consumes nothing; one cancelled after `notify_one` chose it passes
// the wake-up on to the next waiter, or stores it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "sollan_common/async/detail/wait_op.h"

namespace sollan_common::async {

namespace detail {
struct NotifyState {
  std::mutex mutex;
  WaiterList waiters;
  bool stored = false;
  std::uint64_t generation = 0;  // counts notify_waiters calls

  // Under the lock: wake the first live waiter, or store the wake-up.
  void give_one(GrantedOps& granted);
};
}  // namespace detail

class Notified final : public detail::WaiterNode {
 public:
  using result_type = std::monostate;
  Notified(Notified&& other) noexcept;
  result_type take() { return {}; }
  // The wake-up, if one is there now (stored, or `notify_waiters` since this event was made).
  std::optional<result_type> try_now();

 private:
  friend class Notify;
  friend struct detail::NotifyState;
  Notified(std::shared_ptr<detail::NotifyState> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}

  void arm() override;
  void revoke() override;
  void detach() override;

  std::shared_ptr<detail::NotifyState> state_;
  std::uint64_t generation_;
  bool woken_by_one_ = false;  // set when granted: only a notify_one wake-up (or a stored one) goes back
};

class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  Notified notified();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace sollan_common::async
