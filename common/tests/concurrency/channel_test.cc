/*
 * Tests for the mpsc channel: bounded and unbounded queues, the order in which waiting senders get
 * room, closing from either end, cancelled receives and reservations, and receives raced against
 * other events under contention. The single-threaded tests step an io_context by hand with start
 * and drain and check the state between drains. A cancel() takes effect only at the next drain.
 * The last test runs several producers and one consumer on a four-worker runtime and checks the
 * count and per-producer order of what arrives.
 */
#include "sollan_common/async/channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

TEST(Channel, BoundedQueueRefusesBeyondCapacityAndKeepsOrder) {
  // Capacity 2: two try_sends fill it, and the third is refused with kind Full, with the value 3
  // handed back in the error rather than lost.
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, mpsc::TrySendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 3);
  // Values come out in send order, and an empty queue answers Empty at once instead of waiting.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
}

TEST(Channel, WaitingSendersGetRoomInArrivalOrder) {
  boost::asio::io_context context;
  // Capacity 1 is filled by "first", so both sends below park, and the drain after each one fixes
  // their arrival order.
  auto [tx, rx] = mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  auto second = start(context, tx.send("second"));
  drain(context);
  auto third = start(context, tx.send("third"));
  drain(context);
  EXPECT_FALSE(second->done);
  // While the slot is held and two sends wait, a try_send is refused with Full.
  EXPECT_EQ(tx.try_send("overtaker").error().kind, mpsc::TrySendError<std::string>::Kind::Full);
  std::vector<std::string> received;
  // Each receive frees the slot for the oldest parked send, so the values arrive as first, second,
  // third and both parked sends finish.
  for (int i = 0; i < 3; ++i) {
    auto next = start(context, wait(rx.recv()));
    drain(context);
    ASSERT_TRUE(next->done);
    received.push_back(**next->value);
  }
  EXPECT_EQ(received, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(second->done && third->done);
}

TEST(Channel, ClosingEitherEnd) {
  boost::asio::io_context context;
  {
    auto [tx, rx] = mpsc::channel<int>(4);
    // With two senders, the channel closes only once both moved-to temporaries below have gone out
    // of scope.
    auto copy = tx;
    ASSERT_TRUE(tx.try_send(1));
    { auto gone = std::move(tx); }
    { auto gone = std::move(copy); }
    auto queued = start(context, wait(rx.recv()));
    drain(context);
    EXPECT_EQ(*queued->value, 1) << "values queued before the close still arrive";
    auto closed = start(context, wait(rx.recv()));
    drain(context);
    // With every sender gone and the queue drained, recv yields nullopt instead of waiting.
    EXPECT_EQ(*closed->value, std::nullopt);
  }
  {
    auto [tx, rx] = mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // The queue is full at capacity 1, so the reservation waits until the receiver is dropped and
    // then fails with Closed.
    auto waiting = start(context, wait(tx.reserve()));
    drain(context);
    { auto gone = std::move(rx); }
    drain(context);
    EXPECT_EQ(waiting->value->error(), mpsc::SendError::Closed);
    auto sent = start(context, tx.send(5));
    drain(context);
    // A send after the close hands the value 5 back as its error.
    EXPECT_EQ(sent->value->error(), 5);
  }
  {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    { auto gone = std::move(rx); }
    // The unbounded send is not awaited and returns at once, here with 8 handed back because the
    // receiver is gone.
    EXPECT_EQ(tx.send(8).error(), 8);
  }
}

TEST(Channel, CancelledReceivePutsTheValueBackWithoutOverfillingTheQueue) {
  boost::asio::io_context context;
  auto [tx, rx] = mpsc::channel<int>(1);
  // The receive parks on the empty queue; cancel() only requests cancellation, which runs at the
  // next drain.
  auto cancelled = start(context, wait(rx.recv()));
  drain(context);
  cancelled->cancel();
  ASSERT_TRUE(tx.try_send(1));  // granted to the receive before its cancellation runs
  EXPECT_FALSE(tx.try_send(2)) << "the value's slot stays taken until it reaches the receiver";
  // The cancellation runs now and the granted value goes back into the queue, which is full at
  // capacity 1, so 2 stays refused until try_recv takes 1.
  drain(context);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(2));
}

TEST(Channel, CancelledReservationGivesItsSlotToTheNextSender) {
  // Two orders are tested: the reservation's cancellation runs while it is still queued, or only
  // after try_recv has granted it the freed slot. In both cases the slot must end up with the send
  // of 2 queued behind it.
  for (bool right_after_grant : {false, true}) {
    SCOPED_TRACE(right_after_grant ? "cancelled right after the slot was granted" : "cancelled while queued");
    boost::asio::io_context context;
    auto [tx, rx] = mpsc::channel<int>(1);
    const bool sent = tx.try_send(0).has_value();
    EXPECT_TRUE(sent);
    if (!sent) continue;
    auto cancelled = start(context, wait(tx.reserve()));
    auto next = start(context, tx.send(2));
    drain(context);
    cancelled->cancel();
    if (!right_after_grant) drain(context);
    // Frees the slot, which goes to the reservation if its cancellation has not run yet, and
    // otherwise straight to the send of 2.
    EXPECT_EQ(rx.try_recv().value(), 0);
    drain(context);
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_TRUE(next->done);
    EXPECT_EQ(rx.try_recv().value(), 2);
  }
}

// The consumer races every receive against a notification that another thread keeps firing and a
// short timer: whichever wins, no value is lost or duplicated, and each producer's order holds.
boost::asio::awaitable<long> consume_racing(mpsc::Receiver<std::pair<int, int>> rx, std::shared_ptr<Notify> noise,
                                            int producers) {
  // The expected next sequence number for each producer; a value out of step throws, and
  // consumer.get() in the test rethrows it.
  std::vector<int> next(producers, 0);
  long received = 0;
  for (;;) {
    auto event = co_await select(rx.recv(), noise->notified(), sleep_for(std::chrono::microseconds(20)));
    // Index 1 or 2 means the notification or the timer won; the receive it beat is dropped and
    // retried, and must not have taken a value.
    if (event.index() != 0) continue;
    auto value = std::get<0>(std::move(event));
    // nullopt means every sender is gone and the queue is empty, so the count so far is the
    // result.
    if (!value) co_return received;
    auto [producer, sequence] = *value;
    if (sequence != next[producer]) throw std::logic_error("lost or reordered value");
    ++next[producer];
    ++received;
  }
}

boost::asio::awaitable<void> produce(mpsc::Sender<std::pair<int, int>> tx, int producer, int values) {
  for (int i = 0; i < values; ++i) {
    // The awaited send yields false only once the receiver is gone.
    if (!co_await tx.send({producer, i})) throw std::logic_error("receiver gone");
  }
}

TEST(Channel, ReceivesRacedAgainstOtherEventsLoseNothingUnderContention) {
  constexpr int kProducers = 4;
  constexpr int kValues = 400;
  // Bounded at capacity 8, the producers are coroutines that wait for room; unbounded, they are
  // plain threads using the send that does not wait.
  for (bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "unbounded");
    runtime::Runtime runtime(4);
    auto noise = std::make_shared<Notify>();
    std::atomic<bool> stop = false;
    std::thread noisy([&] {
      while (!stop) {
        noise->notify_one();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> producers;
    std::vector<std::future<void>> producer_tasks;
    std::future<long> consumer;
    if (bounded) {
      // This tx ends with the block, so the producers' copies are the last senders; once they
      // finish the channel closes and consume_racing returns its count.
      auto [tx, rx] = mpsc::channel<std::pair<int, int>>(8);
      consumer = boost::asio::co_spawn(runtime.get_executor(), consume_racing(std::move(rx), noise, kProducers),
                                       boost::asio::use_future);
      for (int p = 0; p < kProducers; ++p) {
        producer_tasks.push_back(
            boost::asio::co_spawn(runtime.get_executor(), produce(tx, p, kValues), boost::asio::use_future));
      }
    } else {
      auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
      consumer = boost::asio::co_spawn(runtime.get_executor(), consume_racing(std::move(rx), noise, kProducers),
                                       boost::asio::use_future);
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx] {
          for (int i = 0; i < kValues; ++i) ASSERT_TRUE(tx.send({p, i}));
        });
      }
    }
    for (auto& producer : producers) producer.join();
    for (auto& task : producer_tasks) task.get();
    // The wait is bounded so that a lost wake-up fails the test instead of hanging it; 4 producers
    // of 400 values make 1600.
    const bool consumed = consumer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(consumed);
    if (consumed) {
      EXPECT_EQ(consumer.get(), long{kProducers} * kValues);
    }
    stop = true;
    noisy.join();
  }
}

}  // namespace
}  // namespace sollan_common::async
