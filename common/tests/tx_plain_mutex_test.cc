/*
 * Checks that PlainMutex gives access to its value through lock() guards, and that a panic while a
 * guard is alive poisons it, so that every later lock() panics with a fixed message.
 */
#include "sollan_common/tx/plain_mutex.h"

#include <gtest/gtest.h>

namespace sollan_common::tx {
namespace {

TEST(PlainMutex, APanicWhileHeldPoisonsItForGood) {
  PlainMutex<int> mutex(1);
  *mutex.lock() += 1;
  EXPECT_EQ(*mutex.lock(), 2);
  try {
    const auto guard = mutex.lock();
    panic("broken while holding the lock");
  } catch (const Panic&) {
  }
  // Two attempts show that the poison stays after the first refusal.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      const auto guard = mutex.lock();
      FAIL() << "a poisoned lock was taken";
    } catch (const Panic& stop) {
      EXPECT_STREQ(stop.what(), "transaction lock is poisoned — a thread panicked while holding it");
    }
  }
}

}  // namespace
}  // namespace sollan_common::tx
