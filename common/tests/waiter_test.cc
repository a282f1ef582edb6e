/*
 * Tests SharedAtomicWaiter, a shared countdown that a coroutine can await. wait() yields Completed
 * once mark_complete and batch_mark_complete have brought the count to zero, or Failed after
 * mark_failed, including when that happened before the wait began. A copy shares the same count as
 * the original.
 */
#include "sollan_common/waiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "sollan_common/panic.h"

namespace sollan_common {
namespace {

class SharedAtomicWaiterTest : public ::testing::Test {
 protected:
  std::future<WaitOutcome> wait(const SharedAtomicWaiter& waiter) {
    return boost::asio::co_spawn(context_, waiter.wait(), boost::asio::use_future);
  }

  // The outcome once every ready handler ran, or none while the wait goes on.
  std::optional<WaitOutcome> settle(std::future<WaitOutcome>& waiting) {
    // poll leaves the context stopped after it runs out of work, so restart is needed on every
    // call.
    context_.restart();
    context_.poll();
    if (waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return waiting.get();
  }

  boost::asio::io_context context_;
};

TEST_F(SharedAtomicWaiterTest, WakesWhenTheCountReachesZero) {
  SharedAtomicWaiter waiter(3);
  auto waiting = wait(waiter);
  EXPECT_EQ(settle(waiting), std::nullopt);
  // The copy works on the same count: 3 minus 1 minus 0 leaves 2, and the copy's batch of 2
  // reaches zero.
  const SharedAtomicWaiter copy = waiter;
  copy.mark_complete();
  waiter.batch_mark_complete(0);
  EXPECT_EQ(settle(waiting), std::nullopt);
  copy.batch_mark_complete(2);
  EXPECT_EQ(settle(waiting), WaitOutcome::Completed);
}

TEST_F(SharedAtomicWaiterTest, RemembersACountThatReachedZeroBeforeTheWait) {
  SharedAtomicWaiter waiter(1);
  waiter.mark_complete();
  auto waiting = wait(waiter);
  EXPECT_EQ(settle(waiting), WaitOutcome::Completed);
}

TEST_F(SharedAtomicWaiterTest, WakesWithAFailureWhenTheWorkCannotFinish) {
  SharedAtomicWaiter waiter(2);
  waiter.mark_complete();
  auto waiting = wait(waiter);
  // Only one of the two completions has happened, so the wait goes on.
  EXPECT_EQ(settle(waiting), std::nullopt);
  waiter.mark_failed();
  EXPECT_EQ(settle(waiting), WaitOutcome::Failed);

  SharedAtomicWaiter failed_early(1);
  failed_early.mark_failed();
  auto late = wait(failed_early);
  EXPECT_EQ(settle(late), WaitOutcome::Failed);
}

TEST_F(SharedAtomicWaiterTest, NeverCountsBelowZero) {
  SharedAtomicWaiter waiter(1);
  // Taking 2 from a count of 1 panics instead of wrapping below zero.
  EXPECT_THROW(waiter.batch_mark_complete(2), Panic);
}

}  // namespace
}  // namespace sollan_common
