#pragma once
// The blocking locks that guard the system's shared state: `Mutex` and the writer-preferring `RwLock`.
// Both add a poison flag to an ordinary lock: an exclusive guard released while an exception that began
// after it was taken unwinds marks the lock poisoned, and every later acquisition releases the lock again
// and panics. A read guard never poisons. Neither lock is reentrant; never hold one across a co_await.
//
// Lock states: free -> held (one exclusive guard, or for `RwLock` any number of read guards) -> free;
// independently, the poison flag goes clear -> poisoned once and for good.
// Guards move (the hold goes with them; a moved-from guard releases nothing) and never copy.

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "sollan_common/debug.h"
#include "sollan_common/sync/poison.h"

namespace sollan_common::sync {

namespace detail {

// Tells the processor that this thread waits in a loop for another: x86's `pause`, ARM's `yield`. On arm64
// `yield` is close to free, so a spin budget (`Mutex`'s `kSpinAttempts`) set on x86, where one `pause`
// waits for tens of cycles or more, would be spent there in a fraction of the time; `isb` waits for the
// pipeline to drain, which comes nearer to `pause`. 32-bit ARM keeps `yield`; elsewhere the loop spins
// without a hint.
inline void pause_spinning() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("isb");
#elif defined(__arm__)
  asm volatile("yield");
#endif
}

// A reader-writer lock that prefers writers: once a writer waits, arriving readers queue behind it, so a
// steady stream of readers cannot starve it. Its whole state is one atomic word, so an uncontended
// acquisition or release is one atomic read-modify-write; the internal mutex and condition variables are
// used only by threads that must sleep and by the releases that must wake them.
//
// Word states: free -> read-held (n readers) | write-held; waiting writers and the readers-asleep flag are
// added and removed under the internal mutex, and whoever sleeps first registers in the word under that
// mutex, so a release that sees the registration takes the mutex before it wakes and no wake-up is lost.
class WriterPreferringRwLock {
 public:
  void lock_shared() {
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    while (admits_reader(state)) {
      if (state_.compare_exchange_weak(state, state + kReader, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    lock_shared_slow();
  }

  bool try_lock_shared() {
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    while (admits_reader(state)) {
      if (state_.compare_exchange_weak(state, state + kReader, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock_shared() {
    const std::uint64_t before = state_.fetch_sub(kReader, std::memory_order_release);
    if ((before & kReaderMask) == kReader && (before & kWaitingWriterMask) != 0) wake_writer();
  }

  void lock() {
    std::uint64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lock_slow();
    }
  }

  void unlock() {
    const std::uint64_t before = state_.fetch_sub(kWriter, std::memory_order_release);
    if (before != kWriter) wake_after_writer();
  }

 private:
  static constexpr std::uint64_t kReader = 1;
  static constexpr std::uint64_t kReaderMask = (std::uint64_t{1} << 32) - 1;
  static constexpr std::uint64_t kWaitingWriter = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kWaitingWriterMask = ((std::uint64_t{1} << 30) - 1) << 32;
  static constexpr std::uint64_t kReadersAsleep = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kWriter = std::uint64_t{1} << 63;

  static bool admits_reader(std::uint64_t state) noexcept {
    return (state & (kWriter | kWaitingWriterMask)) == 0;
  }

  void lock_shared_slow();
  void lock_slow();
  void wake_writer();
  void wake_after_writer();

  std::atomic<std::uint64_t> state_{0};
  std::mutex mutex_;
  std::condition_variable readers_wake_;
  std::condition_variable writers_wake_;
};

}  // namespace detail

template <class T>
class MutexGuard;
template <class T>
class RwLock;
template <class T>
class RwLockReadGuard;
template <class T>
class RwLockWriteGuard;

template <class T>
class Mutex {
 public:
  template <class... Args>
    requires std::constructible_from<T, Args...>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits without limit for the lock; panics (after releasing it) when the lock is poisoned.
  MutexGuard<T> lock() const {
    acquire();
    if (poison_.is_poisoned()) {
      mutex_.unlock();
      panic_on_mutex_lock_error();
    }
    return MutexGuard<T>(*this);
  }

  // The hold when it can be had at once; none when another holds the lock or it is poisoned. For a thread
  // that must never wait (the JavaScript thread), which then takes its slower path.
  std::optional<MutexGuard<T>> try_lock() const {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poison_.is_poisoned()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return MutexGuard<T>(*this);
  }

  // Runs `section` on the value under the lock and gives its result; panics as `lock` does. A section that
  // cannot throw cannot poison, so no unwind is watched for: the form for short sections on hot paths.
  template <class F>
    requires std::is_nothrow_invocable_v<F, T&>
  decltype(auto) with_lock(F&& section) const {
    acquire();
    if (poison_.is_poisoned()) {
      mutex_.unlock();
      panic_on_mutex_lock_error();
    }
    const std::unique_lock held(mutex_, std::adopt_lock);
    return std::forward<F>(section)(value_);
  }

 private:
  // Sections under these locks are short: a waiter that tries again for a little while usually gets the
  // lock without the sleep and the wake-up that would cost it more than the section.
  static constexpr int kSpinAttempts = 100;

  void acquire() const {
    for (int attempt = 0; attempt < kSpinAttempts; ++attempt) {
      if (mutex_.try_lock()) return;
      detail::pause_spinning();
    }
    mutex_.lock();
  }

  friend class MutexGuard<T>;
  mutable std::mutex mutex_;
  mutable PoisonFlag poison_;
  mutable T value_;
};

template <class T>
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), unwind_watch_(other.unwind_watch_) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
      unwind_watch_ = other.unwind_watch_;
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { release(); }

  T& operator*() const noexcept { return mutex_->value_; }
  T* operator->() const noexcept { return &mutex_->value_; }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(const Mutex<T>& mutex) noexcept : mutex_(&mutex) {}

  void release() noexcept {
    if (mutex_ == nullptr) return;
    if (unwind_watch_.unwinding()) mutex_->poison_.poison();
    mutex_->mutex_.unlock();
    mutex_ = nullptr;
  }

  const Mutex<T>* mutex_;
  UnwindWatch unwind_watch_;
};

// The guarded value's own debug form.
template <class T>
void debug_fmt(std::string& out, const MutexGuard<T>& guard) {
  debug::append(out, *guard);
}

template <class T>
class RwLock {
 public:
  template <class... Args>
    requires std::constructible_from<T, Args...>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Waits without limit for a shared hold; panics (after releasing it) when the lock is poisoned.
  RwLockReadGuard<T> read() const {
    lock_.lock_shared();
    if (poison_.is_poisoned()) {
      lock_.unlock_shared();
      panic_on_rwlock_lock_error();
    }
    return RwLockReadGuard<T>(*this);
  }

  // Waits without limit for the exclusive hold; panics (after releasing it) when the lock is poisoned.
  RwLockWriteGuard<T> write() const {
    lock_.lock();
    if (poison_.is_poisoned()) {
      lock_.unlock();
      panic_on_rwlock_lock_error();
    }
    write_holds_.store(write_holds_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return RwLockWriteGuard<T>(*this);
  }

  // A shared hold when it can be had at once; none while a writer holds or awaits the lock, or when it is
  // poisoned.
  std::optional<RwLockReadGuard<T>> try_read() const {
    if (!lock_.try_lock_shared()) return std::nullopt;
    if (poison_.is_poisoned()) {
      lock_.unlock_shared();
      return std::nullopt;
    }
    return RwLockReadGuard<T>(*this);
  }

  // How many write guards have been handed out. Counted when the hold begins, before the value can change,
  // so an unchanged count proves that whatever was concluded from the value under an earlier hold still
  // holds, without taking the lock again.
  std::uint64_t write_holds() const noexcept { return write_holds_.load(std::memory_order_acquire); }

 private:
  friend class RwLockReadGuard<T>;
  friend class RwLockWriteGuard<T>;
  template <class U>
  friend void debug_fmt(std::string& out, const RwLock<U>& lock);

  mutable detail::WriterPreferringRwLock lock_;
  mutable PoisonFlag poison_;
  mutable std::atomic<std::uint64_t> write_holds_{0};  // written only by the writer, under the hold
  mutable T value_;
};

template <class T>
class [[nodiscard]] RwLockReadGuard {
 public:
  RwLockReadGuard(RwLockReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  RwLockReadGuard& operator=(RwLockReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  RwLockReadGuard(const RwLockReadGuard&) = delete;
  RwLockReadGuard& operator=(const RwLockReadGuard&) = delete;
  ~RwLockReadGuard() { release(); }

  const T& operator*() const noexcept { return lock_->value_; }
  const T* operator->() const noexcept { return &lock_->value_; }

 private:
  friend class RwLock<T>;
  explicit RwLockReadGuard(const RwLock<T>& lock) noexcept : lock_(&lock) {}

  void release() noexcept {
    if (lock_ == nullptr) return;
    lock_->lock_.unlock_shared();
    lock_ = nullptr;
  }

  const RwLock<T>* lock_;
};

template <class T>
class [[nodiscard]] RwLockWriteGuard {
 public:
  RwLockWriteGuard(RwLockWriteGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), unwind_watch_(other.unwind_watch_) {}
  RwLockWriteGuard& operator=(RwLockWriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
      unwind_watch_ = other.unwind_watch_;
    }
    return *this;
  }
  RwLockWriteGuard(const RwLockWriteGuard&) = delete;
  RwLockWriteGuard& operator=(const RwLockWriteGuard&) = delete;
  ~RwLockWriteGuard() { release(); }

  T& operator*() const noexcept { return lock_->value_; }
  T* operator->() const noexcept { return &lock_->value_; }

 private:
  friend class RwLock<T>;
  explicit RwLockWriteGuard(const RwLock<T>& lock) noexcept : lock_(&lock) {}

  void release() noexcept {
    if (lock_ == nullptr) return;
    if (unwind_watch_.unwinding()) lock_->poison_.poison();
    lock_->lock_.unlock();
    lock_ = nullptr;
  }

  const RwLock<T>* lock_;
  UnwindWatch unwind_watch_;
};

// RwLock { data: <value> }, with <poisoned> (checked first, without touching the lock) or <locked> (a
// shared hold cannot be had at once) in place of the value.
template <class T>
void debug_fmt(std::string& out, const RwLock<T>& lock) {
  debug::StructWriter writer(out, "RwLock");
  if (lock.poison_.is_poisoned()) {
    writer.raw_field("data", "<poisoned>");
  } else if (const auto guard = lock.try_read()) {
    writer.field("data", **guard);
  } else {
    writer.raw_field("data", "<locked>");
  }
  writer.finish();
}

}  // namespace sollan_common::sync
