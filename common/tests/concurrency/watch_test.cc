/*
 * Exercises the watch channel. A receiver's changed() wait completes only for a value it has not
 * yet seen, and send_if_modified notifies only when its callback reports a change. Dropping every
 * sender closes the channel, but any unseen change is delivered first, and a cancelled wait
 * consumes nothing. Waits are started on an io_context and advanced by draining it, and the last
 * test has four pool coroutines follow one sender thread.
 */
#include "sollan_common/async/watch.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

TEST(Watch, ChangedCompletesOncePerUnseenChange) {
  boost::asio::io_context context;
  auto [tx, rx] = watch::channel<bool>(false);
  auto waiting = start(context, wait(rx.changed()));
  drain(context);
  EXPECT_FALSE(waiting->done) << "the initial value counts as seen";
  // The callback stores true and reports a change only if the old value was false, so this first
  // call notifies and the identical next call does not.
  EXPECT_TRUE(tx.send_if_modified([](bool& on) { return std::exchange(on, true) != true; }));
  EXPECT_FALSE(tx.send_if_modified([](bool& on) { return std::exchange(on, true) != true; }))
      << "a second switch-on changes nothing";
  drain(context);
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(*waiting->value);
  EXPECT_TRUE(rx.borrow());
  // Completing changed() marked the new value as seen, so the further wait started below stays
  // pending.
  EXPECT_EQ(rx.has_changed(), false);
  auto again = start(context, wait(rx.changed()));
  drain(context);
  EXPECT_FALSE(again->done);
  again->cancel();
  drain(context);
}

TEST(Watch, ClosedAfterTheLastSenderLeavesButUnseenChangeComesFirst) {
  boost::asio::io_context context;
  auto [tx, rx] = watch::channel<int>(0);
  auto copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  // Both senders are gone, yet the change to 1 was never seen, so this wait succeeds and only the
  // next one reports Closed.
  auto first = start(context, wait(rx.changed()));
  drain(context);
  EXPECT_TRUE(first->value->has_value());
  EXPECT_EQ(rx.borrow(), 1);
  auto second = start(context, wait(rx.changed()));
  drain(context);
  EXPECT_EQ(second->value->error(), watch::RecvError::Closed);
}

TEST(Watch, CancelledWaitLeavesTheChangeUnseen) {
  // Runs once cancelling and draining before the send, and once with the send following the cancel
  // before the cancellation has been processed.
  for (bool right_after_grant : {false, true}) {
    SCOPED_TRACE(right_after_grant ? "cancelled right after the change" : "cancelled while waiting");
    boost::asio::io_context context;
    auto [tx, rx] = watch::channel<int>(0);
    auto cancelled = start(context, wait(rx.changed()));
    drain(context);
    cancelled->cancel();
    if (!right_after_grant) drain(context);
    tx.send(7);
    drain(context);
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_EQ(rx.has_changed(), true);
  }
}

boost::asio::awaitable<int> follow(watch::Receiver<int> rx) {
  // Each change is marked seen before waiting again. A follower may skip values but throws if it
  // sees one not greater than the last, and returns the last value once changed() reports an
  // error.
  int last = rx.borrow_and_update();
  for (;;) {
    auto changed = co_await wait(rx.changed());
    if (!changed) co_return last;
    int now = rx.borrow_and_update();
    if (now <= last) throw std::logic_error("went backwards");
    last = now;
  }
}

TEST(Watch, ReceiversOnThePoolSeeTheLatestValue) {
  runtime::Runtime runtime(4);
  auto [tx, rx] = watch::channel<int>(0);
  std::vector<std::future<int>> followers;
  for (int i = 0; i < 4; ++i) {
    followers.push_back(boost::asio::co_spawn(runtime.get_executor(), follow(rx), boost::asio::use_future));
  }
  { auto unused = std::move(rx); }
  std::thread sender([sender = std::move(tx)]() mutable {
    for (int i = 1; i <= 5000; ++i) sender.send(i);
  });
  sender.join();
  for (auto& follower : followers) {
    ASSERT_EQ(follower.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(follower.get(), 5000);
  }
}

}  // namespace
}  // namespace sollan_common::async
