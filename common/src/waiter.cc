/*
 * A countdown whose state is shared by copies of a SharedAtomicWaiter. Completions subtract from
 * the remaining count and a failure sets a flag. wait returns Completed once the count is zero or
 * Failed once the flag is set, checking completion first and re-checking both after each
 * notification.
 */
#include "sollan_common/waiter.h"

#include "sollan_common/async/wait.h"
#include "sollan_common/panic.h"

namespace sollan_common {

SharedAtomicWaiter::SharedAtomicWaiter(std::uint64_t count) : shared_(std::make_shared<Shared>(count)) {}

void SharedAtomicWaiter::mark_complete() const {
  batch_mark_complete(1);
}

void SharedAtomicWaiter::batch_mark_complete(std::uint64_t count) const {
  if (count == 0) return;
  const std::uint64_t before = shared_->remaining.fetch_sub(count, std::memory_order_acq_rel);
  // The subtraction has already happened when this panics, for example when counting 3 down from
  // 2.
  if (before < count) panic("SharedAtomicWaiter counted {} down from {}", count, before);
  if (before == count) shared_->notify.notify_one();
}

void SharedAtomicWaiter::mark_failed() const {
  shared_->failed.store(true, std::memory_order_release);
  shared_->notify.notify_one();
}

boost::asio::awaitable<WaitOutcome> SharedAtomicWaiter::wait() const {
  const std::shared_ptr<Shared> shared = shared_;  // the frame may outlive this copy of the waiter
  for (;;) {
    if (shared->remaining.load(std::memory_order_acquire) == 0) co_return WaitOutcome::Completed;
    if (shared->failed.load(std::memory_order_acquire)) co_return WaitOutcome::Failed;
    co_await async::wait(shared->notify.notified());
  }
}

}  // namespace sollan_common
