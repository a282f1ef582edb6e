#pragma once
// Poisoning shared by every checked lock: a guard that is released while an exception unwinds through
// it (one that began after the guard was taken) marks its lock poisoned for good, and every later
// acquisition panics through one of the two routines below.
//
// Flag states: clear -> poisoned (never back).

#include <atomic>
#include <exception>

namespace sollan_common::sync {

// Panics with the mutex poison text. The blocking and the async mutex both report through it.
[[noreturn]] void panic_on_mutex_lock_error();

// Panics with the reader-writer lock poison text (the same for read and write acquisitions).
[[noreturn]] void panic_on_rwlock_lock_error();

// Written only by a releasing guard while the lock is still held; read after each acquisition and,
// without the lock, by debug forms, hence atomic.
class PoisonFlag {
 public:
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> poisoned_{false};
};

// Part of an exclusive guard: the number of exceptions unwinding this thread when the lock was taken, so
// that a guard made inside a destructor during an unwind does not poison on that same unwind.
class UnwindWatch {
 public:
  UnwindWatch() noexcept : uncaught_at_start_(std::uncaught_exceptions()) {}

  // True while an exception that began after construction unwinds this thread.
  bool unwinding() const noexcept { return std::uncaught_exceptions() > uncaught_at_start_; }

 private:
  int uncaught_at_start_;
};

}  // namespace sollan_common::sync
