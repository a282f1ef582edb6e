#pragma once
// The lock of the transaction list and of each processor's queue: the platform's mutex with poisoning.
// These are deliberately not the system's checked locks; a holder that panics poisons the lock, and
// every later acquisition releases it again and panics, so a damaged list or queue is never used.
//
// Lock states: free -> held -> free; independently the poison flag goes clear -> poisoned for good.

#include <mutex>
#include <utility>

#include "sollan_common/panic.h"
#include "sollan_common/sync/poison.h"

namespace sollan_common::tx {

template <class T>
class PlainMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (unwind_watch_.unwinding()) mutex_.poison_.poison();
      mutex_.mutex_.unlock();
    }

    T& operator*() const noexcept { return mutex_.value_; }
    T* operator->() const noexcept { return &mutex_.value_; }

   private:
    friend class PlainMutex;
    explicit Guard(PlainMutex& mutex) noexcept : mutex_(mutex) {}

    PlainMutex& mutex_;
    sync::UnwindWatch unwind_watch_;
  };

  template <class... Args>
  explicit PlainMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  Guard lock() {
    mutex_.lock();
    if (poison_.is_poisoned()) {
      mutex_.unlock();
      panic("transaction lock is poisoned — a thread panicked while holding it");
    }
    return Guard(*this);
  }

 private:
  std::mutex mutex_;
  sync::PoisonFlag poison_;
  T value_;
};

}  // namespace sollan_common::tx
