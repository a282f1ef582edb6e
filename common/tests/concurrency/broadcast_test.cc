/*
 * Tests the broadcast channel. Each value goes to every receiver that joined before it was sent,
 * and a receiver more than the capacity behind gets Lagged with the count it lost. Dropping the
 * senders ends receivers once they have taken the kept values, and a send with no receivers
 * returns the value. A cancelled receive takes nothing. send returns the number of receivers on
 * success. A pool test runs three producer threads against three receiving tasks and checks
 * per-producer order and full accounting.
 */
#include "sollan_common/async/broadcast.h"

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
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;
using Error = broadcast::RecvError;

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItJoined) {
  auto [tx, first] = broadcast::channel<std::string>(4);
  ASSERT_EQ(tx.send("a").value(), 1u);
  auto late = tx.subscribe();
  auto copy = first;  // stands where `first` stands: before "a"
  // Three receivers now: first, its copy, and late.
  ASSERT_EQ(tx.send("b").value(), 3u);
  EXPECT_EQ(first.try_recv().value(), "a");
  EXPECT_EQ(first.try_recv().value(), "b");
  EXPECT_EQ(copy.try_recv().value(), "a");
  EXPECT_EQ(late.try_recv().value(), "b");
  // late joined after "a", so it has nothing more once it has taken "b".
  EXPECT_EQ(late.try_recv().error(), Error{Error::Kind::Empty});
}

TEST(Broadcast, ReceiverThatFellBehindLearnsHowManyItLost) {
  auto [tx, rx] = broadcast::channel<int>(2);
  // With capacity 2, five sends keep only 3 and 4, so 0, 1 and 2 are lost: Lagged(3). The receiver
  // then goes on from the oldest kept value.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(debug::debug(lagged.error()), "Lagged(3)");
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().value(), 4);
}

// len counts values that at least one receiver still has to take: 2 while other has taken nothing,
// 1 after it takes one, and 0 once other is dropped and no one is owed a value.
TEST(Broadcast, LenCountsValuesSomeReceiverHasNotTaken) {
  auto [tx, rx] = broadcast::channel<int>(2);
  auto other = tx.subscribe();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(tx.len(), 2u) << "full: a sender that refuses to overwrite checks this";
  ASSERT_TRUE(rx.try_recv());
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(tx.len(), 2u);
  ASSERT_TRUE(other.try_recv());
  EXPECT_EQ(tx.len(), 1u);
  { auto gone = std::move(other); }
  EXPECT_EQ(tx.len(), 0u);
}

TEST(Broadcast, SendWithoutReceiversGivesTheValueBackAndClosingEndsReceivers) {
  boost::asio::io_context context;
  auto [tx, rx] = broadcast::channel<int>(2);
  // The waiting receive is woken by the send that follows.
  auto waiting = start(context, wait(rx.recv()));
  drain(context);
  ASSERT_TRUE(tx.send(1));
  drain(context);
  EXPECT_EQ(waiting->value->value(), 1);
  ASSERT_TRUE(tx.send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 2) << "kept values are still delivered after the senders left";
  EXPECT_EQ(rx.try_recv().error(), Error{Error::Kind::Closed});

  auto [lonely, dropped] = broadcast::channel<int>(2);
  { auto gone = std::move(dropped); }
  // With no receivers, send fails and hands the value back as its error.
  EXPECT_EQ(lonely.send(9).error(), 9);
}

TEST(Broadcast, CancelledReceiveTakesNothing) {
  // false cancels while the receive waits; true sends before the cancellation runs, so the value
  // arrives just as the receive is being cancelled.
  for (bool right_after_grant : {false, true}) {
    SCOPED_TRACE(right_after_grant ? "cancelled right after the value arrived" : "cancelled while waiting");
    boost::asio::io_context context;
    auto [tx, rx] = broadcast::channel<int>(2);
    auto cancelled = start(context, wait(rx.recv()));
    drain(context);
    cancelled->cancel();
    if (!right_after_grant) drain(context);
    const bool sent = tx.send(5).has_value();
    EXPECT_TRUE(sent);
    if (!sent) continue;
    drain(context);
    EXPECT_TRUE(cancelled->cancelled);
    // len is still 1, so the cancelled receive did not use up rx's turn at the value; try_recv
    // then takes it.
    EXPECT_EQ(tx.len(), 1u);
    EXPECT_EQ(rx.try_recv().value(), 5);
    EXPECT_EQ(tx.len(), 0u);
  }
}

// Each receiver checks that every producer's values arrive in order, and that values received plus
// values reported lost add up to everything sent.
boost::asio::awaitable<int> receive_all(broadcast::Receiver<std::pair<int, int>> rx, int producers) {
  // The last value seen from each producer, with -1 meaning none since the start or the last gap.
  std::vector<int> last(producers, -1);
  int accounted = 0;
  for (;;) {
    auto next = co_await wait(rx.recv());
    if (!next) {
      if (next.error().kind == Error::Kind::Closed) co_return accounted;
      // Lost values count toward the total, so received plus lost must equal everything sent.
      accounted += static_cast<int>(next.error().skipped);
      std::fill(last.begin(), last.end(), -1);  // order restarts after a gap
      continue;
    }
    auto [producer, value] = *next;
    if (value <= last[producer]) throw std::logic_error("out of order");
    last[producer] = value;
    ++accounted;
  }
}

TEST(Broadcast, ManyProducersAndReceiversOnThePool) {
  constexpr int kProducers = 3;
  constexpr int kValues = 2000;
  runtime::Runtime runtime(4);
  // A capacity of 8 is small against 6000 values, so receivers may lag and exercise the lost-value
  // path.
  auto [tx, rx] = broadcast::channel<std::pair<int, int>>(8);
  std::vector<std::future<int>> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.push_back(boost::asio::co_spawn(runtime.get_executor(), receive_all(tx.subscribe(), kProducers),
                                              boost::asio::use_future));
  }
  { auto unused = std::move(rx); }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread holds its own copy of the sender; the receivers see Closed only after all copies
    // and tx are gone.
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kValues; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  for (auto& producer : producers) producer.join();
  { auto last_sender = std::move(tx); }
  for (auto& receiver : receivers) {
    ASSERT_EQ(receiver.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // 3 producers times 2000 values: each receiver must account for all 6000.
    EXPECT_EQ(receiver.get(), kProducers * kValues);
  }
}

}  // namespace
}  // namespace sollan_common::async
