/*
 * Tests for the oneshot channel. They check that the value is delivered whether it is sent before
 * or during the receive, and that `Wake::Here` resumes the receiver inline only from the
 * receiver's executor. They also check that dropping either end closes the channel, that a value
 * never received dies with the receiver, and that a cancelled receive leaves the value behind. The
 * probes run each receive on an io_context, and a final stress test races receives against timers
 * on a Runtime.
 */
#include "sollan_common/async/oneshot.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

TEST(Oneshot, DeliversTheValueWhetherSentBeforeOrDuringTheWait) {
  for (bool send_first : {true, false}) {
    SCOPED_TRACE(send_first ? "sent first" : "waited first");
    boost::asio::io_context context;
    auto [tx, rx] = oneshot::channel<std::string>();
    if (send_first) {
      // Sent before any receive exists, the value waits inside the channel.
      EXPECT_TRUE(tx.send("reply"));
    }
    auto received = start(context, wait(rx.recv()));
    drain(context);
    if (!send_first) {
      EXPECT_FALSE(received->done);
      EXPECT_TRUE(tx.send("reply"));
      drain(context);
    }
    EXPECT_TRUE(received->done && received->value);
    if (!received->done || !received->value) continue;
    EXPECT_EQ(received->value->value(), "reply");
    // Once the value has been taken, the channel reports Closed, so a oneshot delivers at most one
    // value.
    EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Closed);
  }
}

// Sent `Wake::Here` from a thread that runs the receiver's executor, the receiver runs before the send
// returns; from any other thread it is posted, as every other wake-up is.
TEST(Oneshot, SentToWakeHereTheReceiverRunsOnTheSendersThread) {
  // One context serves both cases, so each case builds its own channel and receiver.
  boost::asio::io_context context;
  for (bool from_the_receivers_executor : {true, false}) {
    SCOPED_TRACE(from_the_receivers_executor ? "from the receiver's executor" : "from elsewhere");
    auto [tx, rx] = oneshot::channel<int>();
    auto received = start(context, wait(rx.recv()));
    drain(context);
    EXPECT_FALSE(received->done);
    if (received->done) continue;
    std::optional<bool> done_when_sent;
    // The sender is moved into the lambda. `done_when_sent` records whether the receiver had
    // already finished at the moment send returned.
    auto send = [&, tx = std::move(tx)]() mutable {
      EXPECT_TRUE(tx.send(7, Wake::Here));
      done_when_sent = received->done.load();
    };
    if (from_the_receivers_executor) {
      // Posted, the send runs during drain on the thread running the context, so the receiver
      // resumes inside send and `done_when_sent` becomes true.
      boost::asio::post(context, std::move(send));
    } else {
      // Called directly, the send runs on the test thread, which is not running the context, so
      // the receiver is only posted and `done_when_sent` is false.
      send();
    }
    drain(context);
    EXPECT_EQ(done_when_sent, from_the_receivers_executor);
    EXPECT_TRUE(received->done && received->value);
    if (received->done && received->value) {
      EXPECT_EQ(received->value->value(), 7);
    }
  }
}

TEST(Oneshot, EndsThatGoAwayCloseTheChannel) {
  boost::asio::io_context context;
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto received = start(context, wait(rx.recv()));
    drain(context);
    { auto gone = std::move(tx); }
    drain(context);
    ASSERT_TRUE(received->done);
    EXPECT_EQ(received->value->error(), oneshot::RecvError::Closed);
    EXPECT_EQ(debug::debug(received->value->error()), "RecvError");
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send(7);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), 7) << "the sender gets its value back to undo it";
  }
}

TEST(Oneshot, ValueNotReceivedIsDestroyedWithTheReceiver) {
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  // The channel carries a shared_ptr, so `watch` expiring shows exactly when the stored value is
  // destroyed.
  auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(std::move(value)));
  // After a successful send with no receive, the channel still owns the value.
  EXPECT_FALSE(watch.expired());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, CancelledReceiveLeavesTheValueInTheChannel) {
  struct Case {
    const char* name;
    bool cancel_before_send;
  };
  // Either the cancellation runs before the send, or the send grants the value while the
  // cancellation is still queued. In both cases, 42 must remain for the next receive.
  for (auto c : {Case{"cancelled while waiting", true}, Case{"cancelled right after the value arrived", false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    auto [tx, rx] = oneshot::channel<int>();
    auto received = start(context, wait(rx.recv()));
    drain(context);
    received->cancel();
    // Draining here only in the first case is what makes the second case a race between the grant
    // and the queued cancellation.
    if (c.cancel_before_send) drain(context);
    const bool sent = tx.send(42).has_value();
    EXPECT_TRUE(sent);
    if (!sent) continue;
    drain(context);
    EXPECT_TRUE(received->cancelled);
    auto again = start(context, wait(rx.recv()));
    drain(context);
    EXPECT_TRUE(again->done && again->value);
    if (again->done && again->value) {
      EXPECT_EQ(again->value->value(), 42);
    }
  }
}

// A receive raced against a timer, again and again, while the value is sent from another thread: the
// value arrives exactly once, whichever branch wins each round.
boost::asio::awaitable<int> receive_with_timeouts(std::shared_ptr<oneshot::Receiver<int>> rx,
                                                  std::shared_ptr<std::atomic<int>> timeouts) {
  // The receiver is held by shared_ptr so the coroutine owns it across every suspension and round.
  for (;;) {
    // Index 0 is the receive. When the 50 microsecond sleep wins instead, the loop arms a fresh
    // receive, so each round withdraws and re-registers on the same channel.
    auto next = co_await select(rx->recv(), sleep_for(std::chrono::microseconds(50)));
    if (next.index() == 0) co_return std::get<0>(next).value();
    timeouts->fetch_add(1);
  }
}

TEST(Oneshot, ReceiveRacedAgainstATimerNeverLosesTheValue) {
  runtime::Runtime runtime(4);
  constexpr int kChannels = 300;
  std::vector<oneshot::Sender<int>> senders;
  std::vector<std::future<int>> results;
  auto timeouts = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kChannels; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    senders.push_back(std::move(tx));
    // use_future turns each receiver coroutine's result into a future the test thread can wait on
    // with a timeout.
    results.push_back(boost::asio::co_spawn(
        runtime.get_executor(),
        receive_with_timeouts(std::make_shared<oneshot::Receiver<int>>(std::move(rx)), timeouts),
        boost::asio::use_future));
  }
  std::thread sender([&] {
    for (int i = 0; i < kChannels; ++i) {
      // Pausing 100 microseconds every 16 sends lets some receivers time out before their value
      // arrives, which the final check requires.
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      ASSERT_TRUE(senders[i].send(i));
    }
  });
  sender.join();
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Future i must hold i, the value sent on channel i, exactly once.
    EXPECT_EQ(results[i].get(), i);
  }
  // A run with no timeouts at all would not have exercised the race between the receive and the
  // timer.
  EXPECT_GT(timeouts->load(), 0) << "the timer branch never won: the race was not exercised";
}

}  // namespace
}  // namespace sollan_common::async
