#include "sollan_common/sync/blocking.h"

namespace sollan_common::sync::detail {

void WriterPreferringRwLock::lock_shared() {
  std::unique_lock lock(mutex_);
  readers_wake_.wait(lock, [this] { return !writer_active_ && waiting_writers_ == 0; });
  ++active_readers_;
}

bool WriterPreferringRwLock::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (writer_active_ || waiting_writers_ != 0) return false;
  ++active_readers_;
  return true;
}

void WriterPreferringRwLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  --active_readers_;
  if (active_readers_ == 0 && waiting_writers_ != 0) writers_wake_.notify_one();
}

void WriterPreferringRwLock::lock() {
  std::unique_lock lock(mutex_);
  ++waiting_writers_;
  writers_wake_.wait(lock, [this] { return !writer_active_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_active_ = true;
}

// Hands over to the next writer when one waits; readers go only when no writer is left.
void WriterPreferringRwLock::unlock() {
  std::lock_guard lock(mutex_);
  writer_active_ = false;
  if (waiting_writers_ != 0) {
    writers_wake_.notify_one();
  } else {
    readers_wake_.notify_all();
  }
}

}  // namespace sollan_common::sync::detail
