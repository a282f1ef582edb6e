/*
 * Tests for Semaphore and SemaphorePermit. They check that requests are served in arrival order,
 * so a large waiting request holds back smaller ones and try_acquire too. They check that a
 * cancelled request, even one granted just before the cancellation ran, frees its place or gives
 * its permits back. They check that permits can be split, moved and returned on destruction, and a
 * final stress test on a Runtime checks that tasks never hold more permits than exist. Releasing a
 * permit, by resetting the optional or destroying it, returns its count to the semaphore.
 */
#include "sollan_common/async/semaphore.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/panic.h"
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

// With 3 permits, `held` takes 2 and 1 is left. `large` (2) must wait, and `small` (1) would fit
// but queues behind `large`.
TEST(Semaphore, ServesRequestsInArrivalOrderAndALargeOneHoldsBackSmallOnes) {
  boost::asio::io_context context;
  Semaphore semaphore(3);
  auto held = start(context, wait(semaphore.acquire(2)));
  drain(context);
  ASSERT_TRUE(held->done);
  auto large = start(context, wait(semaphore.acquire(2)));
  drain(context);
  auto small = start(context, wait(semaphore.acquire(1)));
  drain(context);
  EXPECT_FALSE(large->done);
  EXPECT_FALSE(small->done) << "one permit is free, but a larger request came first";
  EXPECT_FALSE(semaphore.try_acquire(1)) << "try_acquire does not overtake waiters";

  // Releasing `held` makes 3 free: `large` gets 2 and `small` gets 1, leaving 0.
  held->value.reset();
  drain(context);
  EXPECT_TRUE(large->done);
  EXPECT_TRUE(small->done);
  EXPECT_EQ(large->value->count(), 2u);
  EXPECT_EQ(semaphore.available_permits(), 0u);
  large->value.reset();
  small->value.reset();
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

// One permit is taken, so 1 is free. `blocked` asks for 2 and queues first, holding back `behind`,
// which asks for 1.
TEST(Semaphore, CancelledFrontRequestLetsThoseBehindProceed) {
  boost::asio::io_context context;
  Semaphore semaphore(2);
  auto held = semaphore.try_acquire(1);
  auto blocked = start(context, wait(semaphore.acquire(2)));
  auto behind = start(context, wait(semaphore.acquire(1)));
  drain(context);
  EXPECT_FALSE(behind->done);
  blocked->cancel();
  // Once `blocked` leaves the queue, `behind` gets the last free permit, leaving 0.
  drain(context);
  EXPECT_TRUE(blocked->cancelled);
  EXPECT_TRUE(behind->done);
  EXPECT_EQ(semaphore.available_permits(), 0u);
}

TEST(Semaphore, RequestCancelledRightAfterGrantGivesItsPermitsBack) {
  boost::asio::io_context context;
  Semaphore semaphore(2);
  auto held = semaphore.try_acquire(2);
  auto granted = start(context, wait(semaphore.acquire(2)));
  auto next = start(context, wait(semaphore.acquire(1)));
  drain(context);
  granted->cancel();  // queued on the executor...
  // The release grants both permits to `granted`, whose cancellation then hands them back: `next`
  // takes 1 and 1 stays free.
  held.reset();       // ...while the release grants the request before the cancellation runs
  drain(context);
  EXPECT_TRUE(granted->cancelled);
  ASSERT_TRUE(next->done);
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(Semaphore, PermitsSplitAndTransfer) {
  Semaphore semaphore(3);
  auto permit = semaphore.try_acquire(3);
  ASSERT_TRUE(permit);
  // split moves 1 of the 3 permits into a new permit, leaving 2 in the original.
  SemaphorePermit one = permit->split(1);
  EXPECT_EQ(one.count(), 1u);
  EXPECT_EQ(permit->count(), 2u);
  SemaphorePermit moved = std::move(one);
  { SemaphorePermit dropped = std::move(moved); }
  // The split-off permit, moved twice, returns its single permit when the last holder is
  // destroyed.
  EXPECT_EQ(semaphore.available_permits(), 1u);
  // Splitting 3 from a permit that holds 2 panics.
  EXPECT_THROW(permit->split(3), Panic);
  permit.reset();
  EXPECT_EQ(semaphore.available_permits(), 3u);
  // A request for zero permits succeeds.
  EXPECT_TRUE(semaphore.try_acquire(0));
}

boost::asio::awaitable<void> contend(std::shared_ptr<Semaphore> semaphore, std::size_t count, int rounds,
                                     std::shared_ptr<std::atomic<int>> in_use, std::shared_ptr<std::atomic<int>> peak,
                                     std::shared_ptr<std::atomic<int>> finished, std::shared_ptr<std::promise<void>> done,
                                     int tasks) {
  for (int i = 0; i < rounds; ++i) {
    // The permit lives until the end of the loop body, so `in_use` is lowered while the permits
    // are still held.
    auto permit = co_await wait(semaphore->acquire(count));
    int now = in_use->fetch_add(static_cast<int>(count)) + static_cast<int>(count);
    int seen = peak->load();
    // Raises `peak` to `now` unless another task already recorded a value that large. A failed
    // compare_exchange_weak reloads `seen`.
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    in_use->fetch_sub(static_cast<int>(count));
  }
  // The last of `tasks` coroutines to finish resolves the promise.
  if (finished->fetch_add(1) + 1 == tasks) done->set_value();
}

TEST(Semaphore, ManyTasksOnThePoolNeverHoldMoreThanThePermits) {
  constexpr int kTasks = 12;
  runtime::Runtime runtime(4);
  auto semaphore = std::make_shared<Semaphore>(4);
  auto in_use = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::promise<void>>();
  auto all_done = done->get_future();
  for (int t = 0; t < kTasks; ++t) {
    // Tasks ask for 1, 2, 3 or 4 permits in turn, so requests of every size contend for the 4
    // permits.
    boost::asio::co_spawn(runtime.get_executor(),
                          contend(semaphore, 1 + t % 4, 300, in_use, peak, finished, done, kTasks),
                          boost::asio::detached);
  }
  ASSERT_EQ(all_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // `peak` never exceeding 4 means the permits held at once never exceeded the semaphore's count.
  EXPECT_LE(peak->load(), 4);
  // Every permit was returned once all the tasks had finished.
  EXPECT_EQ(semaphore->available_permits(), 4u);
}

}  // namespace
}  // namespace sollan_common::async
