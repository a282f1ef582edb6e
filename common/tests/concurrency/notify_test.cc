/*
 * Tests for Notify's wake-up rules, run as coroutines on an io_context through the `start` and
 * `drain` probes. It checks that one stored wake-up absorbs repeated notify_one calls, that
 * waiters wake in arrival order, and that cancellation never swallows a wake-up: a cancelled
 * waiter passes it on or returns it to the store. It also checks that notify_waiters reaches every
 * registered Notified but stores nothing. A closing stress test runs producer threads against
 * consumers on a Runtime.
 */
#include "sollan_common/async/notify.h"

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
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

// Neither notify_one finds a waiter, so both go to the store, and the store holds at most one
// wake-up.
TEST(Notify, StoresOneWakeUpForTheNextWait) {
  boost::asio::io_context context;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // coalesces with the stored one
  // The first wait takes the stored wake-up. The second finds the store empty and must be
  // cancelled so its probe can end.
  auto first = start(context, wait(notify.notified()));
  auto second = start(context, wait(notify.notified()));
  drain(context);
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(second->done);
  second->cancel();
  drain(context);
  EXPECT_TRUE(second->cancelled);
}

TEST(Notify, WakesWaitersInArrivalOrder) {
  boost::asio::io_context context;
  Notify notify;
  std::vector<std::shared_ptr<ostrel_test_support::Probe<std::monostate>>> waiters;
  // Draining after each start registers the waiters one by one, which fixes their arrival order as
  // 0, 1, 2, 3.
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(start(context, wait(notify.notified())));
    drain(context);
  }
  for (int woken = 0; woken < 4; ++woken) {
    notify.notify_one();
    drain(context);
    // After wake-up number `woken`, exactly waiters 0..woken are done. For example, after woken =
    // 1, waiters 0 and 1 are done and 2 and 3 still wait.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(waiters[i]->done, i <= woken) << "after wake-up " << woken;
  }
}

// The cancelled waiter stood first in line. Because the single notify_one still reaches `next`,
// the cancellation removed it from the queue.
TEST(Notify, CancelledWaiterConsumesNothing) {
  boost::asio::io_context context;
  Notify notify;
  auto cancelled = start(context, wait(notify.notified()));
  auto next = start(context, wait(notify.notified()));
  drain(context);
  cancelled->cancel();
  drain(context);
  notify.notify_one();
  drain(context);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_TRUE(next->done);
}

TEST(Notify, WaiterCancelledRightAfterWakeUpPassesItOn) {
  struct Case {
    const char* name;
    bool second_waiter;
  };
  // In the first case a second waiter is queued to receive the passed wake-up. In the second case
  // none is, so the wake-up must be kept in the store.
  for (auto c : {Case{"to the next waiter", true}, Case{"into the store", false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    Notify notify;
    auto chosen = start(context, wait(notify.notified()));
    drain(context);
    auto next = c.second_waiter ? start(context, wait(notify.notified())) : nullptr;
    drain(context);
    chosen->cancel();     // the cancellation is queued on the waiter's executor...
    notify.notify_one();  // ...and the wake-up chooses the waiter before it runs
    drain(context);
    EXPECT_TRUE(chosen->cancelled);
    // In the store case, a wait started only now completes at once if, and only if, the cancelled
    // waiter gave its wake-up back.
    if (!next) next = start(context, wait(notify.notified()));
    drain(context);
    EXPECT_TRUE(next->done);
  }
}

TEST(Notify, NotifyWaitersWakesRegisteredEventsAndStoresNothing) {
  boost::asio::io_context context;
  Notify notify;
  auto waiting = start(context, wait(notify.notified()));
  drain(context);
  // Calling notified() registers the event, so the broadcast reaches it even though nobody awaits
  // it yet.
  Notified made_before = notify.notified();  // registered now, awaited only after the signal
  notify.notify_waiters();
  Notified made_after = notify.notified();
  auto early = start(context, wait(std::move(made_before)));
  auto late = start(context, wait(std::move(made_after)));
  drain(context);
  EXPECT_TRUE(waiting->done);
  EXPECT_TRUE(early->done);
  // `made_after` is created after the broadcast, and notify_waiters leaves no stored wake-up, so
  // it stays pending until cancelled below.
  EXPECT_FALSE(late->done);
  late->cancel();
  drain(context);
}

TEST(Notify, CancelAfterNotifyWaitersGivesNothingBack) {
  boost::asio::io_context context;
  Notify notify;
  auto waiting = start(context, wait(notify.notified()));
  drain(context);
  // The cancellation is still queued when the broadcast runs. The waiter must not turn its share
  // of the broadcast into a stored wake-up, as `later` shows.
  waiting->cancel();
  notify.notify_waiters();
  drain(context);
  EXPECT_TRUE(waiting->cancelled);
  auto later = start(context, wait(notify.notified()));
  drain(context);
  EXPECT_FALSE(later->done);
  later->cancel();
  drain(context);
}

// Producers publish work then signal; consumers take work or wait. A lost wake-up leaves work behind
// with every consumer asleep, and the test times out.
boost::asio::awaitable<void> consume(std::shared_ptr<Notify> notify, std::shared_ptr<std::atomic<int>> pending,
                                     std::shared_ptr<std::atomic<int>> remaining, std::shared_ptr<std::promise<void>> done) {
  for (;;) {
    // Claims one item with a compare-exchange loop. On failure, compare_exchange_weak reloads
    // `available`, and the loop ends either after a successful claim or on seeing zero.
    int available = pending->load();
    while (available > 0 && !pending->compare_exchange_weak(available, available - 1)) {
    }
    if (available > 0) {
      // fetch_sub returns the previous count, so 1 means this consumer took the last of the items.
      // It resolves the promise and broadcasts so that consumers still waiting wake, see zero left
      // and return.
      if (remaining->fetch_sub(1) == 1) {
        done->set_value();
        notify->notify_waiters();
        co_return;
      }
      notify->notify_one();  // pass the baton: more work may be pending
      continue;
    }
    // Nothing pending and nothing remaining means all work is done, so the consumer stops instead
    // of waiting again.
    if (remaining->load() == 0) co_return;
    co_await wait(notify->notified());
  }
}

TEST(Notify, ManyProducersAndConsumersLoseNoWakeUp) {
  // Four producers each add kItems / 4 = 5000 items, so exactly 20000 are published and
  // `remaining` counts them down to zero.
  constexpr int kItems = 20000;
  runtime::Runtime runtime(4);
  auto notify = std::make_shared<Notify>();
  auto pending = std::make_shared<std::atomic<int>>(0);
  auto remaining = std::make_shared<std::atomic<int>>(kItems);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(runtime.get_executor(), consume(notify, pending, remaining, done), boost::asio::detached);
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Producers are plain threads, so every notify_one comes from outside the runtime's executor.
    producers.emplace_back([&] {
      for (int i = 0; i < kItems / 4; ++i) {
        pending->fetch_add(1);
        notify->notify_one();
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // The 10 second bound turns a lost wake-up into a failure instead of a hang.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace sollan_common::async
