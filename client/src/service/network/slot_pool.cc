/*
 * Hands out request slot numbers, with a limit on the total, to coroutines that need between a
 * minimum and a maximum count. A caller that cannot be served at once queues a PendingAcquire and
 * waits on its notify. Releases and resizes later serve the queued waiters, or fail them, under
 * the state lock. Granted slots come back as HeldSlots, which return them to the pool when they
 * are given back or moved over. The pool must be owned by a shared_ptr because each HeldSlots
 * keeps a reference to it.
 */
#include "ostrel_client/service/network/slot_pool.h"

#include <fmt/format.h>

#include <exception>

#include "sollan_common/async/wait.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::service::network {

namespace {
constexpr std::string_view kTarget = "ostrel_client::service::network";
}  // namespace

err::FileError too_few_slots(std::size_t min_count, std::uint64_t total_slots) {
  return err::FileError::server_error(
      fmt::format("Request needs {} slots but the server admits only {}", min_count, total_slots));
}

// The slots this object holds are returned first. It then takes the other's pool and numbers,
// leaving the other empty so that it gives nothing back.
HeldSlots& HeldSlots::operator=(HeldSlots&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    numbers_ = std::exchange(other.numbers_, {});
  }
  return *this;
}

// Does nothing once the slots have been given back or moved out. Because this is noexcept, an
// exception from release ends the process through fatal.
void HeldSlots::give_back() noexcept {
  if (!pool_) return;
  // A destructor cannot pass a panic (a poisoned pool) on.
  try {
    pool_->release(numbers_);
  } catch (const std::exception& error) {
    sollan_common::fatal(kTarget, error.what());
  }
  pool_.reset();
  numbers_.clear();
}

// The constructor is only reached through here, which ensures shared_from_this has an owner when
// hold runs.
std::shared_ptr<SlotPool> SlotPool::create(std::uint64_t total) {
  return std::shared_ptr<SlotPool>(new SlotPool(total));
}

HeldSlots SlotPool::hold(std::vector<std::uint32_t> slots) {
  return HeldSlots(shared_from_this(), std::move(slots));
}

// Runs a state change under the lock, with callbacks that grant slots to a waiter or fail it and
// then notify it. Woken waiters go into woken, which outlives the lock scope. So if one holds the
// last reference, its HeldSlots is destroyed only after the lock is released, and giving slots
// back locks state_ again.
template <class Step>
void SlotPool::step_and_wake(Step&& step) {
  std::vector<Waiter> woken;
  {
    auto state = state_.lock();
    auto serve = [&](Waiter waiter, std::vector<std::uint32_t> slots) {
      waiter->slots = hold(std::move(slots));
      waiter->notify.notify_one();
      woken.push_back(std::move(waiter));
    };
    auto fail = [&](Waiter waiter) {
      waiter->failure = too_few_slots(waiter->min, state->total_slots());
      waiter->notify.notify_one();
      woken.push_back(std::move(waiter));
    };
    step(*state, serve, fail);
  }
}

// Panics if min_count is above max_count. It fails at once if min_count exceeds the pool's total,
// and returns at once when free slots suffice. Otherwise it queues and suspends until a release or
// resize serves or fails it.
boost::asio::awaitable<std::expected<HeldSlots, err::FileError>> SlotPool::acquire_range(
    std::size_t min_count, std::size_t max_count) {
  if (min_count > max_count) {
    sollan_common::panic("acquire_range with min_count {} above max_count {}", min_count, max_count);
  }
  Waiter pending;
  {
    auto state = state_.lock();
    if (min_count > state->total_slots())
      co_return std::unexpected(too_few_slots(min_count, state->total_slots()));
    if (auto slots = state->try_acquire(min_count, max_count)) co_return hold(std::move(*slots));
    pending = std::make_shared<PendingAcquire>(min_count, max_count);
    state->enqueue(pending);
  }
  co_await sollan_common::async::wait(pending->notify.notified());
  // The lock is taken again before reading the waiter, so the read comes after the writes made
  // under the lock by step_and_wake.
  auto state = state_.lock();
  if (pending->failure) co_return std::unexpected(std::move(*pending->failure));
  co_return std::move(pending->slots);
}

void SlotPool::release(std::span<const std::uint32_t> slots) {
  step_and_wake([&](State& state, auto& serve, auto& fail) { state.release(slots, serve, fail); });
}

// State decides whether the resize is applied, clamped to MAX_SLOTS, or ignored, and may serve or
// fail waiters as a result. Both the clamp and the ignore are logged.
void SlotPool::resize(std::uint64_t new_total) {
  std::uint64_t old_total = 0;
  ResizeOutcome outcome = ResizeOutcome::Applied;
  step_and_wake([&](State& state, auto& serve, auto& fail) {
    old_total = state.total_slots();
    outcome = state.resize(new_total, serve, fail);
  });
  if (outcome == ResizeOutcome::Applied && new_total > MAX_SLOTS) {
    OSTREL_LOG_WARN(kTarget, "Pool resize to {} clamped to the maximum of {} slots", new_total, MAX_SLOTS);
  }
  if (outcome == ResizeOutcome::Ignored) {
    OSTREL_LOG_WARN(kTarget, "Ignore pool resize from {} to {}", old_total, std::min(new_total, MAX_SLOTS));
  }
}

// Each accessor takes the lock for one read, so the values it returns may already be stale.
std::uint64_t SlotPool::total_slots() const {
  return state_.lock()->total_slots();
}

std::size_t SlotPool::free_count() const {
  return state_.lock()->free_count();
}

std::vector<std::uint32_t> SlotPool::free_slots() const {
  return state_.lock()->free_slots();
}

std::size_t SlotPool::waiter_count() const {
  return state_.lock()->waiter_count();
}

}  // namespace ostrel_client::service::network
