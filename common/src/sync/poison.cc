/*
 * Raises a panic with a fixed message when a Mutex or RwLock is found poisoned.
 */
#include "sollan_common/sync/poison.h"

#include "sollan_common/panic.h"

namespace sollan_common::sync {

void panic_on_mutex_lock_error() {
  panic("Mutex is poisoned — a thread panicked while holding the lock");
}

void panic_on_rwlock_lock_error() {
  panic("RwLock is poisoned — a thread panicked while holding the write lock");
}

}  // namespace sollan_common::sync
