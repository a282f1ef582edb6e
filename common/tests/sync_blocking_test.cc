#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::sync {
namespace {

constexpr std::string_view kMutexPoisoned = "Mutex is poisoned — a thread panicked while holding the lock";
constexpr std::string_view kRwLockPoisoned =
    "RwLock is poisoned — a thread panicked while holding the write lock";

// The text of the Panic that `action` throws, or "" when it returns.
std::string panic_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const Panic& panic) {
    return panic.what();
  }
  return "";
}

template <class Guard>
void unwind_holding(Guard&& take) {
  try {
    auto guard = take();
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
}

TEST(Mutex, UnwindingWhileHeldPoisonsForGood) {
  Mutex<int> mutex(1);
  unwind_holding([&] { return mutex.lock(); });
  // Each acquisition releases the lock before panicking, so the next one panics too instead of hanging.
  EXPECT_EQ(panic_text([&] { (void)mutex.lock(); }), kMutexPoisoned);
  EXPECT_EQ(panic_text([&] { (void)mutex.lock(); }), kMutexPoisoned);
}

TEST(Mutex, ReleaseWithoutUnwindingLeavesItUsable) {
  Mutex<std::vector<int>> mutex;
  {
    auto guard = mutex.lock();
    guard->push_back(7);
  }
  EXPECT_EQ(debug::debug(mutex.lock()), "[7]");
}

// A lock taken in a destructor that runs during an unwind which began before the lock was taken.
struct LocksWhileDestroyed {
  Mutex<int>& mutex;
  ~LocksWhileDestroyed() {
    auto guard = mutex.lock();
    ++*guard;
  }
};

TEST(Mutex, GuardTakenDuringAnUnwindDoesNotPoisonOnIt) {
  Mutex<int> mutex(0);
  try {
    LocksWhileDestroyed locker{mutex};
    throw std::runtime_error("already unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*mutex.lock(), 1);
}

TEST(Mutex, MovingAGuardTransfersTheHold) {
  Mutex<int> first(1);
  Mutex<int> second(2);
  try {
    auto guard = first.lock();
    auto moved = std::move(guard);
    { auto released = std::move(moved); }
    // Both moved-from guards are destroyed by this unwind: they hold nothing and poison nothing.
    throw std::runtime_error("after the hold moved away");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*first.lock(), 1);

  auto guard = first.lock();
  guard = second.lock();  // releases `first`
  EXPECT_EQ(*guard, 2);
  EXPECT_EQ(*first.lock(), 1);
}

// The section runs under the lock and its result comes back; a poisoned lock panics before the section
// runs and is left free, as `lock` does.
TEST(Mutex, WithLockRunsTheSectionUnderTheHold) {
  Mutex<std::vector<int>> mutex;
  const std::size_t size = mutex.with_lock([](std::vector<int>& items) noexcept {
    items.push_back(7);
    return items.size();
  });
  EXPECT_EQ(size, 1u);
  int& first = mutex.with_lock([](std::vector<int>& items) noexcept -> int& { return items.front(); });
  EXPECT_EQ(&first, &mutex.lock()->front());

  unwind_holding([&] { return mutex.lock(); });
  bool ran = false;
  EXPECT_EQ(panic_text([&] { mutex.with_lock([&](std::vector<int>&) noexcept { ran = true; }); }),
            kMutexPoisoned);
  EXPECT_EQ(panic_text([&] { mutex.with_lock([&](std::vector<int>&) noexcept { ran = true; }); }),
            kMutexPoisoned);
  EXPECT_FALSE(ran);
}

// The attempts never wait: a hold elsewhere or poison is a refusal, never a panic.
TEST(Mutex, TryLockRefusesWhileHeldElsewhereOrPoisoned) {
  Mutex<int> mutex(3);
  std::latch held(1);
  std::promise<void> done;
  std::thread holder([&] {
    auto guard = mutex.lock();
    held.count_down();
    done.get_future().wait();
  });
  held.wait();
  EXPECT_FALSE(mutex.try_lock());
  done.set_value();
  holder.join();

  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 3);
  guard.reset();
  unwind_holding([&] { return mutex.lock(); });
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_EQ(panic_text([&] { (void)mutex.lock(); }), kMutexPoisoned) << "the refusal left it unlocked";
}

// A waiter that outlasts its spinning sleeps until the holder lets go, and then sees what the holder wrote.
TEST(Mutex, AWaiterGetsTheLockOnlyOnceTheHolderLetsGo) {
  for (const bool through_section : {false, true}) {
    SCOPED_TRACE(through_section ? "with_lock" : "lock");
    Mutex<int> mutex(0);
    std::optional<MutexGuard<int>> held(mutex.lock());
    std::atomic<bool> released{false};
    std::atomic<int> seen{-1};
    std::thread waiter([&] {
      if (through_section) {
        mutex.with_lock([&](int& value) noexcept { seen = released ? value : -2; });
      } else {
        auto guard = mutex.lock();
        seen = released ? *guard : -2;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.load(), -1);
    **held = 7;
    released = true;
    held.reset();
    waiter.join();
    EXPECT_EQ(seen.load(), 7);
  }
}

TEST(RwLock, TryReadSharesWithReadersAndRefusesAWriterOrPoison) {
  RwLock<int> lock(4);
  {
    auto reader = lock.read();
    auto tried = lock.try_read();
    ASSERT_TRUE(tried);
    EXPECT_EQ(**tried, 4);
  }
  {
    auto writer = lock.write();
    EXPECT_FALSE(lock.try_read());
  }
  unwind_holding([&] { return lock.write(); });
  EXPECT_FALSE(lock.try_read());
  EXPECT_EQ(panic_text([&] { (void)lock.write(); }), kRwLockPoisoned) << "the refusal left it unlocked";
}

TEST(RwLock, OnlyAWriteGuardPoisons) {
  RwLock<int> lock(5);
  unwind_holding([&] { return lock.read(); });
  EXPECT_EQ(*lock.read(), 5);
  EXPECT_EQ(*lock.write(), 5);

  unwind_holding([&] { return lock.write(); });
  EXPECT_EQ(panic_text([&] { (void)lock.read(); }), kRwLockPoisoned);
  EXPECT_EQ(panic_text([&] { (void)lock.write(); }), kRwLockPoisoned);
  EXPECT_EQ(panic_text([&] { (void)lock.read(); }), kRwLockPoisoned);
}

TEST(RwLock, ReadersShareAndGuardsMove) {
  RwLock<std::string> lock("v");
  auto first = lock.read();
  auto second = lock.read();
  EXPECT_EQ(*first + *second, "vv");
  {
    auto moved = std::move(first);
    auto released = std::move(second);
  }
  *lock.write() = "w";
  EXPECT_EQ(*lock.read(), "w");
}

TEST(RwLock, CountsWriteHoldsFromTheirStart) {
  RwLock<int> lock(1);
  EXPECT_EQ(lock.write_holds(), 0u);
  (void)*lock.read();
  EXPECT_EQ(lock.write_holds(), 0u);  // readers never count
  {
    auto writer = lock.write();
    EXPECT_EQ(lock.write_holds(), 1u);  // before the value can change
    *writer = 2;
  }
  EXPECT_EQ(lock.write_holds(), 1u);
  (void)lock.write();
  EXPECT_EQ(lock.write_holds(), 2u);
}

TEST(RwLock, DebugForm) {
  RwLock<std::string> lock("v");
  EXPECT_EQ(debug::debug(lock), "RwLock { data: \"v\" }");
  {
    auto reader = lock.read();
    EXPECT_EQ(debug::debug(lock), "RwLock { data: \"v\" }");
  }
  {
    auto writer = lock.write();
    EXPECT_EQ(debug::debug(lock), "RwLock { data: <locked> }");
  }
  EXPECT_EQ(debug::debug(lock), "RwLock { data: \"v\" }");  // the formatting's own hold was released
  unwind_holding([&] { return lock.write(); });
  EXPECT_EQ(debug::debug(lock), "RwLock { data: <poisoned> }");
}

}  // namespace
}  // namespace sollan_common::sync
