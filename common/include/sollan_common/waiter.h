#pragma once
// A shared count-down on which one task waits: a flush counts the transactions it waits for, each
// finished transaction counts one down, and the flush wakes when the count reaches zero. It also wakes,
// with a failure, when the work it waits for can no longer be done.
//
// States: counting (count > 0) -> complete (count reached 0), or counting -> failed (mark_failed).
// Copies share the count, the failure mark and the wake-up.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "sollan_common/async/notify.h"

namespace sollan_common {

enum class WaitOutcome : std::uint8_t { Completed, Failed };

class SharedAtomicWaiter {
 public:
  explicit SharedAtomicWaiter(std::uint64_t count);

  // Counts one down; the step to zero wakes the waiter.
  void mark_complete() const;
  // Counts `count` down at once (nothing for 0); the step to zero wakes the waiter.
  void batch_mark_complete(std::uint64_t count) const;
  // The counted work will never finish: wakes the waiter with a failure.
  void mark_failed() const;

  // Completes once the count is zero (Completed) or the waiter was marked failed (Failed), including
  // when that happened before the wait began.
  boost::asio::awaitable<WaitOutcome> wait() const;

 private:
  struct Shared {
    explicit Shared(std::uint64_t count) : remaining(count) {}
    std::atomic<std::uint64_t> remaining;
    std::atomic<bool> failed{false};
    async::Notify notify;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace sollan_common
