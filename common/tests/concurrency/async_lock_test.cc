/*
 * Tests AsyncMutex: waiters get the lock in arrival order, a cancelled lock request passes the
 * lock on, and a panic while holding the lock poisons it so later lock_checked and into_inner
 * panic. A pool test shows the lock still excludes tasks across awaits. The single-thread tests
 * run an io_context through start and drain, so each drain runs every ready task; a probe's value
 * holds the granted guard, and resetting it releases the lock.
 */
#include "sollan_common/sync/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/panic.h"
#include "sollan_common/runtime.h"

namespace sollan_common::sync {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

// The panic text expected from a poisoned mutex.
constexpr const char* kPoisonText = "Mutex is poisoned — a thread panicked while holding the lock";

// Pushes its id into the protected vector while holding the lock, so the vector records the order
// in which the lock was granted.
boost::asio::awaitable<int> lock_and_record(std::shared_ptr<AsyncMutex<std::vector<int>>> mutex, int id) {
  auto guard = co_await mutex->lock_checked();
  guard->push_back(id);
  co_return id;
}

TEST(AsyncMutex, WaitersTakeTheLockInArrivalOrder) {
  boost::asio::io_context context;
  auto mutex = std::make_shared<AsyncMutex<std::vector<int>>>(std::vector<int>{});
  // The holder takes the lock first, so every later request has to wait.
  auto holder = start(context, mutex->lock());
  drain(context);
  ASSERT_TRUE(holder->done);
  std::vector<std::shared_ptr<ostrel_test_support::Probe<int>>> waiters;
  for (int id = 1; id <= 3; ++id) {
    waiters.push_back(start(context, lock_and_record(mutex, id)));
    // Draining after each start queues each waiter before the next one starts, which fixes the
    // arrival order 1, 2, 3.
    drain(context);
  }
  for (auto& waiter : waiters) EXPECT_FALSE(waiter->done);
  // Dropping the guard releases the lock; the next drain passes it down the queue one waiter at a
  // time.
  holder->value.reset();
  drain(context);
  // into_inner consumes the mutex and returns the protected vector.
  EXPECT_EQ(std::move(*mutex).into_inner(), (std::vector<int>{1, 2, 3}));
}

// A lock request cancelled while it waits, or right after the lock was handed to it, leaves the lock to the
// next waiter.
TEST(AsyncMutex, ACancelledLockRequestLeavesTheLockToTheNextWaiter) {
  // false cancels while the request is still queued; true releases the lock before the
  // cancellation runs, so the lock may be handed to a request that is being cancelled.
  for (const bool after_grant : {false, true}) {
    boost::asio::io_context context;
    auto mutex = std::make_shared<AsyncMutex<std::vector<int>>>(std::vector<int>{});
    auto holder = start(context, mutex->lock());
    drain(context);
    auto cancelled = start(context, lock_and_record(mutex, 1));
    auto next = start(context, lock_and_record(mutex, 2));
    drain(context);
    cancelled->cancel();  // runs at the next drain
    if (!after_grant) drain(context);
    holder->value.reset();  // after the cancellation, or before it runs: the lock goes to the first waiter
    drain(context);
    EXPECT_TRUE(cancelled->cancelled) << after_grant;
    EXPECT_TRUE(next->done) << after_grant;
    // Only 2 is recorded, so the cancelled request never ran its push_back in either timing.
    EXPECT_EQ(std::move(*mutex).into_inner(), (std::vector<int>{2})) << after_grant;
  }
}

// The guard is held across an await and is still held when the panic unwinds, which poisons the
// mutex.
boost::asio::awaitable<int> panic_while_holding(std::shared_ptr<AsyncMutex<int>> mutex) {
  auto guard = co_await mutex->lock();
  ++*guard;
  co_await boost::asio::post(boost::asio::use_awaitable);  // held across an await
  panic("broken invariant");
}

TEST(AsyncMutex, PanicWhileHoldingPoisonsForGood) {
  boost::asio::io_context context;
  auto mutex = std::make_shared<AsyncMutex<int>>(0);
  {
    auto clean = start(context, mutex->lock());
    drain(context);
  }
  auto failed = start(context, panic_while_holding(mutex));
  drain(context);
  ASSERT_TRUE(failed->error);
  // Two attempts show the poison stays.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto next = start(context, mutex->lock_checked());
    drain(context);
    ASSERT_TRUE(next->error) << "attempt " << attempt;
    try {
      std::rethrow_exception(next->error);
    } catch (const Panic& panic) {
      EXPECT_STREQ(panic.what(), kPoisonText);
    }
  }
  try {
    (void)std::move(*mutex).into_inner();
    FAIL() << "into_inner of a poisoned lock returned";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), kPoisonText);
  }
}

// Reads, yields and then writes back seen + 1. Without mutual exclusion two tasks could read the
// same value and lose an increment.
boost::asio::awaitable<void> increment(std::shared_ptr<AsyncMutex<long>> mutex, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex->lock();
    long seen = *guard;
    co_await boost::asio::post(boost::asio::use_awaitable);  // may resume on another worker
    *guard = seen + 1;
  }
}

TEST(AsyncMutex, ExcludesTasksAcrossAwaitsOnThePool) {
  runtime::Runtime runtime(4);
  auto mutex = std::make_shared<AsyncMutex<long>>(0);
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(
        boost::asio::co_spawn(runtime.get_executor(), increment(mutex, 250), boost::asio::use_future));
  }
  for (auto& task : tasks) ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // 8 tasks of 250 increments each give exactly 2000 only if no increment was lost.
  EXPECT_EQ(std::move(*mutex).into_inner(), 8 * 250);
}

}  // namespace
}  // namespace sollan_common::sync
