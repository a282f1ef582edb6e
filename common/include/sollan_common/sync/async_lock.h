#pragma once
// The lock for state that a task keeps locked across awaits (a connection's byte stream): a one-permit
// fair semaphore (waiters served in arrival order) with the poisoning rule of the blocking locks. A guard
// released while an exception that began after it was taken unwinds through it poisons the lock for good;
// every later acquisition, and `into_inner`, releases the lock and panics with the mutex poison text.
//
//   co_await lock_checked()   the guard (lock() is the same acquisition)
//
// Lock states: free -> held (one guard) -> free; any -> poisoned (never back). A lock request cancelled
// while queued takes nothing; one cancelled right after it was granted hands the lock on.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sollan_common/async/semaphore.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/sync/poison.h"

namespace sollan_common::sync {

template <class T>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) = delete;
  ~AsyncMutexGuard() {
    // A moved-from guard holds no permit and releases nothing.
    if (permit_.count() > 0 && watch_.unwinding()) poison_->poison();
  }

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  template <class>
  friend class AsyncMutex;
  AsyncMutexGuard(async::SemaphorePermit permit, PoisonFlag& poison, T& value)
      : permit_(std::move(permit)), poison_(&poison), value_(&value) {}

  async::SemaphorePermit permit_;  // released after the poison flag is set
  PoisonFlag* poison_;
  T* value_;
  UnwindWatch watch_;
};

template <class T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncMutexGuard<T>> lock() {
    async::SemaphorePermit permit = co_await async::wait(semaphore_.acquire(1));
    if (poison_.is_poisoned()) {
      permit = async::SemaphorePermit();  // release before the panic, so the panic leaves it free
      panic_on_mutex_lock_error();
    }
    co_return AsyncMutexGuard<T>(std::move(permit), poison_, value_);
  }

  boost::asio::awaitable<AsyncMutexGuard<T>> lock_checked() { return lock(); }

  // Consumes the lock's value; panics when the lock is poisoned.
  T into_inner() && {
    if (poison_.is_poisoned()) panic_on_mutex_lock_error();
    return std::move(value_);
  }

 private:
  async::Semaphore semaphore_{1};
  PoisonFlag poison_;
  T value_;
};

}  // namespace sollan_common::sync
