#include "sollan_common/sync/blocking.h"

namespace sollan_common::sync::detail {

// A reader that finds a writer active or waiting marks the word before it sleeps; the CAS fails, and the
// reader looks again, if the writer left in between.
void WriterPreferringRwLock::lock_shared_slow() {
  std::unique_lock lock(mutex_);
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (admits_reader(state)) {
      if (state_.compare_exchange_weak(state, state + kReader, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    } else if ((state & kReadersAsleep) != 0 ||
               state_.compare_exchange_weak(state, state | kReadersAsleep, std::memory_order_relaxed)) {
      readers_wake_.wait(lock);
      state = state_.load(std::memory_order_relaxed);
    }
  }
}

// Registered as waiting from the start, so that readers queue behind this writer while it sleeps.
void WriterPreferringRwLock::lock_slow() {
  std::unique_lock lock(mutex_);
  std::uint64_t state = state_.fetch_add(kWaitingWriter, std::memory_order_relaxed) + kWaitingWriter;
  for (;;) {
    if ((state & (kWriter | kReaderMask)) == 0) {
      if (state_.compare_exchange_weak(state, state - kWaitingWriter + kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    } else {
      writers_wake_.wait(lock);
      state = state_.load(std::memory_order_relaxed);
    }
  }
}

void WriterPreferringRwLock::wake_writer() {
  std::lock_guard lock(mutex_);
  writers_wake_.notify_one();
}

// Hands over to the next writer when one waits; readers go only when no writer is left.
void WriterPreferringRwLock::wake_after_writer() {
  std::lock_guard lock(mutex_);
  const std::uint64_t state = state_.load(std::memory_order_relaxed);
  if ((state & kWaitingWriterMask) != 0) {
    writers_wake_.notify_one();
  } else if ((state & kReadersAsleep) != 0) {
    state_.fetch_and(~kReadersAsleep, std::memory_order_relaxed);
    readers_wake_.notify_all();
  }
}

}  // namespace sollan_common::sync::detail
