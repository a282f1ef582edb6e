#pragma once
// Numbered request slots. Every request holds one from before it is sent until its result is in, and the
// number travels in the request as `slot_id`, so the pool bounds the requests in flight to what the server
// admits. Slots go out lowest number first and strictly first come, first served: a new acquisition never
// overtakes a queued one. The server's announced limit resizes the pool once, up to MAX_SLOTS: the number
// comes from the peer, and the pool's memory and work must not follow it (free numbers are kept as ranges).
//
// A slot number: free -> held (by the HeldSlots of one acquisition) -> free again when they go; after the
// one resize a held number beyond the new total is dropped when it comes back instead. An acquisition's
// numbers come back together, so that a queued acquisition is served from all of them at once: given back
// one by one, a frame's slots would let the queue through one number at a time, in frames of one request.
// A queued acquisition: waiting -> served (handed its slots) | failed (it needs more slots than the pool
// has, so it could never be served). One abandoned by its caller stays queued; the slots it is handed go
// back to the pool when the last reference to it goes.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_client/err.h"
#include "ostrel_client/service/network/free_slots.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/sync/blocking.h"

namespace ostrel_client::service::network {

// The most slots a pool has, far above what a server admits: a larger announced size is clamped to it.
inline constexpr std::uint64_t MAX_SLOTS = 65536;

// The failure of an acquisition that asks for more slots than the pool has.
err::FileError too_few_slots(std::size_t min_count, std::uint64_t total_slots);

// What the first resize did, and what a later one found.
enum class ResizeOutcome { Applied, Unchanged, Ignored };

// The pool's bookkeeping, free of locks and waiting so that tests drive it step by step. A waiter is a
// pointer to anything with `min_count()` and `max_count()`; the pool queues shared acquisitions.
//
// Held numbers are not recorded: before the one resize they are exactly the numbers below the total that
// are not free, which is all the resize needs to keep them from being handed out twice.
template <class Waiter>
class SlotPoolState {
 public:
  // At most MAX_SLOTS.
  explicit SlotPoolState(std::uint64_t total)
      : free_slots_(number(std::min(total, MAX_SLOTS))), total_slots_(std::min(total, MAX_SLOTS)) {}

  std::uint64_t total_slots() const { return total_slots_; }
  std::size_t free_count() const { return free_slots_.size(); }
  std::size_t free_range_count() const { return free_slots_.range_count(); }
  // Every free number, lowest first (one entry per number: for inspection).
  std::vector<std::uint32_t> free_slots() const { return free_slots_.numbers(); }
  std::size_t waiter_count() const { return waiters_.size(); }
  bool resized() const { return resized_; }

  // The lowest min(count, free) numbers, lowest first.
  std::vector<std::uint32_t> take_slots(std::size_t count) {
    std::vector<std::uint32_t> taken;
    taken.reserve(std::min(count, free_slots_.size()));
    while (taken.size() < count && !free_slots_.empty()) taken.push_back(free_slots_.pop_lowest());
    return taken;
  }

  // Slots at once when nobody waits and at least `min_count` are free: as many as are free, up to
  // `max_count`. None means the caller must queue (or fail, when `min_count` exceeds the total).
  std::optional<std::vector<std::uint32_t>> try_acquire(std::size_t min_count, std::size_t max_count) {
    if (!waiters_.empty() || free_slots_.size() < min_count) return std::nullopt;
    return take_slots(max_count);
  }

  void enqueue(Waiter waiter) { waiters_.push_back(std::move(waiter)); }

  // Returns numbers to the pool and then serves the waiters they let through. A number that the resize
  // left beyond the pool is dropped.
  template <class Serve, class Fail>
  void release(std::span<const std::uint32_t> slots, Serve&& serve, Fail&& fail) {
    for (std::uint32_t slot : slots) {
      if (slot < total_slots_) free_slots_.insert(slot);
    }
    serve_waiters(serve, fail);
  }

  // The first call sets the size (clamped to MAX_SLOTS): the numbers below the new total that are not held
  // become the free set. Later calls change nothing. Waiters are then served from the new pool, or failed
  // when they need more slots than it has.
  template <class Serve, class Fail>
  ResizeOutcome resize(std::uint64_t new_total, Serve&& serve, Fail&& fail) {
    new_total = std::min(new_total, MAX_SLOTS);
    if (resized_) return new_total == total_slots_ ? ResizeOutcome::Unchanged : ResizeOutcome::Ignored;
    resized_ = true;
    // Numbers at or above the old total were never handed out; below it, the free ones stay free.
    free_slots_.remove_from(number(new_total));
    if (new_total > total_slots_) free_slots_.add_range(number(total_slots_), number(new_total));
    total_slots_ = new_total;
    serve_waiters(serve, fail);
    return ResizeOutcome::Applied;
  }

 private:
  static std::uint32_t number(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }

  // Front first: a waiter that needs more than are free holds back everyone behind it.
  template <class Serve, class Fail>
  void serve_waiters(Serve& serve, Fail& fail) {
    while (!waiters_.empty()) {
      Waiter& front = waiters_.front();
      if (front->min_count() > total_slots_) {
        Waiter failed = std::move(front);
        waiters_.pop_front();
        fail(std::move(failed));
        continue;
      }
      if (free_slots_.size() < front->min_count()) return;
      Waiter served = std::move(front);
      waiters_.pop_front();
      std::vector<std::uint32_t> slots = take_slots(served->max_count());
      serve(std::move(served), std::move(slots));
    }
  }

  std::deque<Waiter> waiters_;
  FreeSlots free_slots_;
  std::uint64_t total_slots_;
  bool resized_ = false;
};

class SlotPool;

// The slots of one acquisition, lowest number first. Dropping them gives every number back at once; moving
// them moves the hold.
class [[nodiscard]] HeldSlots {
 public:
  HeldSlots() = default;
  HeldSlots(HeldSlots&& other) noexcept
      : pool_(std::move(other.pool_)), numbers_(std::exchange(other.numbers_, {})) {}
  HeldSlots& operator=(HeldSlots&& other) noexcept;
  HeldSlots(const HeldSlots&) = delete;
  HeldSlots& operator=(const HeldSlots&) = delete;
  ~HeldSlots() { give_back(); }

  std::size_t size() const noexcept { return numbers_.size(); }
  std::uint32_t operator[](std::size_t index) const { return numbers_[index]; }
  std::span<const std::uint32_t> numbers() const noexcept { return numbers_; }

  // Gives every number back now.
  void give_back() noexcept;

 private:
  friend class SlotPool;
  HeldSlots(std::shared_ptr<SlotPool> pool, std::vector<std::uint32_t> numbers)
      : pool_(std::move(pool)), numbers_(std::move(numbers)) {}

  std::shared_ptr<SlotPool> pool_;
  std::vector<std::uint32_t> numbers_;
};

// Shared by every request of one client network.
class SlotPool : public std::enable_shared_from_this<SlotPool> {
 public:
  // Numbers 0 to total - 1, all free.
  static std::shared_ptr<SlotPool> create(std::uint64_t total);

  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // At least `min_count` and at most `max_count` slots (as many as are free), lowest numbers first, in
  // arrival order; waits while others are queued or too few are free. An acquisition that needs more
  // slots than the pool has fails instead of waiting for ever. `min_count` must not exceed `max_count`.
  boost::asio::awaitable<std::expected<HeldSlots, err::FileError>> acquire_range(std::size_t min_count,
                                                                                 std::size_t max_count);

  // Only the first call takes effect (the numbers held meanwhile are never handed out twice); a total above
  // MAX_SLOTS is clamped to it with a warning. A later call with another total logs "Ignore pool resize
  // from {} to {}".
  void resize(std::uint64_t new_total);

  std::uint64_t total_slots() const;
  std::size_t free_count() const;
  // Every free number, lowest first (one entry per number: for inspection).
  std::vector<std::uint32_t> free_slots() const;
  std::size_t waiter_count() const;

 private:
  friend class HeldSlots;

  // One queued acquisition, shared by the queue and its caller.
  struct PendingAcquire {
    PendingAcquire(std::size_t min, std::size_t max) : min(min), max(max) {}
    std::size_t min_count() const { return min; }
    std::size_t max_count() const { return max; }

    sollan_common::async::Notify notify;  // keeps a wake-up given before its caller listens
    std::size_t min;
    std::size_t max;
    // Written under the pool's lock when it is served or failed; read there by its caller.
    HeldSlots slots;
    std::optional<err::FileError> failure;
  };
  using Waiter = std::shared_ptr<PendingAcquire>;
  using State = SlotPoolState<Waiter>;

  explicit SlotPool(std::uint64_t total) : state_(total) {}

  void release(std::span<const std::uint32_t> slots);
  HeldSlots hold(std::vector<std::uint32_t> slots);
  // Applies `step` to the state and wakes the waiters it served or failed. They are notified under the
  // lock but dropped after it is released: an abandoned waiter's slots come back through `release`,
  // which takes the lock again.
  template <class Step>
  void step_and_wake(Step&& step);

  sollan_common::sync::Mutex<State> state_;
};

}  // namespace ostrel_client::service::network
