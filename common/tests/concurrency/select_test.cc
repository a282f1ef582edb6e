/*
 * Tests for `wait`, `select` and `select_from` over Notify, oneshot, mpsc and Semaphore events,
 * timers and whole coroutines wrapped by `operation`. They check that a ready event completes an
 * await without posting, and that among several ready branches only the winner consumes. They also
 * check that cancelling or losing a branch gives back what it was granted, and that an operation's
 * outcome is delivered or the operation has ended before the select returns. Most tests drive one
 * io_context through the start and drain probes; the last one races a reader against a noise
 * thread and timers on a Runtime.
 */
#include "sollan_common/async/wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/async/channel.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/oneshot.h"
#include "sollan_common/async/semaphore.h"
#include "sollan_common/panic.h"
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

// True when a wait on `notify` completes at once, i.e. a wake-up is stored.
bool has_stored_wake_up(boost::asio::io_context& context, Notify& notify) {
  // The probe's wait takes the stored wake-up when one exists, so checking also consumes it.
  auto probe = start(context, wait(notify.notified()));
  drain(context);
  if (!probe->done) {
    // Cancelling the pending wait keeps the probe from leaving a waiter registered on `notify`.
    // `value` is then empty because the wait never completed.
    probe->cancel();
    drain(context);
  }
  return probe->value.has_value();
}

// An event ready when the await starts completes it without suspending: however many such awaits a
// coroutine makes, the context runs no handler for them (only the coroutine's start and end).
TEST(Wait, AReadyEventCompletesTheAwaitWithoutPosting) {
  // Each case builds an event that is already ready when awaited, so any posting would come from
  // the wait itself.
  const struct {
    const char* name;
    std::function<boost::asio::awaitable<void>()> ready_await;
  } cases[] = {
      {"a sent reply",
       []() -> boost::asio::awaitable<void> {
         auto [tx, rx] = oneshot::channel<int>();
         (void)tx.send(1);
         co_await wait(rx.recv());
       }},
      {"a queued value",
       []() -> boost::asio::awaitable<void> {
         auto [tx, rx] = mpsc::channel<int>(1);
         (void)tx.try_send(1);
         co_await wait(rx.recv());
       }},
      {"free permits",
       []() -> boost::asio::awaitable<void> {
         Semaphore semaphore(2);
         co_await wait(semaphore.acquire(2));
       }},
      {"a stored wake-up",
       []() -> boost::asio::awaitable<void> {
         Notify notify;
         notify.notify_one();
         co_await wait(notify.notified());
       }},
      {"a select with one ready branch",
       []() -> boost::asio::awaitable<void> {
         Notify never;
         auto [tx, rx] = mpsc::channel<int>(1);
         (void)tx.try_send(1);
         // Of the three branches, only the receive (index 1) is ready, so it must win without any
         // suspension.
         auto chosen = co_await select(never.notified(), rx.recv(), sleep_for(std::chrono::hours(1)));
         if (chosen.index() != 1) throw std::logic_error("wrong branch");
       }},
      {"a select from a list",
       []() -> boost::asio::awaitable<void> {
         // `empty` has no permits and `full` has one, so only the second acquire in the list can
         // complete.
         Semaphore empty(0), full(1);
         std::vector<Acquire> events;
         events.push_back(empty.acquire(1));
         events.push_back(full.acquire(1));
         auto chosen = co_await select_from(std::move(events));
         if (chosen.index != 1) throw std::logic_error("wrong branch");
       }},
  };
  for (const auto& c : cases) {
    // context.run() returns the number of handlers it executed. If each ready await posted once,
    // 100 awaits would run 99 more handlers than 1 await does.
    auto handlers_for = [&](int awaits) {
      boost::asio::io_context context;
      auto repeat = [](const std::function<boost::asio::awaitable<void>()>& ready_await,
                       int count) -> boost::asio::awaitable<int> {
        for (int i = 0; i < count; ++i) co_await ready_await();
        co_return count;
      };
      auto probe = start(context, repeat(c.ready_await, awaits));
      const std::size_t handlers = context.run();
      EXPECT_TRUE(probe->value) << c.name;
      return handlers;
    };
    EXPECT_EQ(handlers_for(100), handlers_for(1)) << c.name;
  }
}

TEST(Select, WhenSeveralBranchesAreReadyOnlyTheWinnerConsumes) {
  boost::asio::io_context context;
  bool seen[2] = {false, false};
  for (int round = 0; round < 64; ++round) {
    Notify first;
    // Each round builds fresh events in which the Notify and the receive are both ready, while two
    // permits from a one-permit semaphore cannot be.
    auto [tx, rx] = mpsc::channel<int>(1);
    Semaphore semaphore(1);
    first.notify_one();
    ASSERT_TRUE(tx.try_send(round));
    // Both ready branches compete in every round, so over 64 rounds each of the two should win at
    // least once.
    auto chosen = start(context, select(first.notified(), rx.recv(), semaphore.acquire(2)));
    drain(context);
    ASSERT_TRUE(chosen->done);
    std::size_t winner = chosen->value->index();
    ASSERT_LT(winner, 2u) << "the semaphore branch cannot be ready";
    seen[winner] = true;
    // A losing Notify branch must leave the stored wake-up in place. has_stored_wake_up consumes
    // it, so each round starts fresh.
    EXPECT_EQ(has_stored_wake_up(context, first), winner != 0);
    auto left = rx.try_recv();
    EXPECT_EQ(left.has_value(), winner != 1) << "the losing receive left its value";
    // The losing acquire never held permits, so the single permit is still free.
    EXPECT_EQ(semaphore.available_permits(), 1u);
  }
  EXPECT_TRUE(seen[0] && seen[1]) << "the look does not start at a random branch";
}

TEST(Select, CancelledSelectWithdrawsEveryBranch) {
  // In the second case, try_send grants the receive while the cancellation is still queued, so the
  // select must return that grant.
  for (bool right_after_grant : {false, true}) {
    SCOPED_TRACE(right_after_grant ? "cancelled right after a grant" : "cancelled while waiting");
    boost::asio::io_context context;
    Notify notify;
    auto [tx, rx] = mpsc::channel<int>(1);
    auto selecting = start(context, select(notify.notified(), rx.recv(), sleep_for(std::chrono::hours(1))));
    drain(context);
    selecting->cancel();
    if (!right_after_grant) drain(context);
    const bool sent = tx.try_send(1).has_value();
    EXPECT_TRUE(sent);
    if (!sent) continue;
    drain(context);
    EXPECT_TRUE(selecting->cancelled);
    // The value reaches the channel again rather than vanishing with the cancelled receive.
    EXPECT_EQ(rx.try_recv().value(), 1);
    notify.notify_one();
    // The Notify branch was withdrawn, so this notify_one finds no waiter and is stored.
    EXPECT_TRUE(has_stored_wake_up(context, notify));
  }
}

TEST(Select, SelectFromAList) {
  boost::asio::io_context context;
  std::vector<std::unique_ptr<Notify>> shards;
  std::vector<Notified> waits;
  for (int i = 0; i < 16; ++i) {
    shards.push_back(std::make_unique<Notify>());
    // Each Notified is registered before the select starts, so notify_waiters on shard 11 reaches
    // it.
    waits.push_back(shards.back()->notified());
  }
  auto selecting = start(context, select_from(std::move(waits)));
  drain(context);
  EXPECT_FALSE(selecting->done);
  shards[11]->notify_waiters();
  drain(context);
  ASSERT_TRUE(selecting->done);
  EXPECT_EQ(selecting->value->index, 11u);

  // An empty list cannot complete, so select_from fails with a Panic delivered as the probe's
  // error.
  auto empty = start(context, select_from(std::vector<Notified>{}));
  drain(context);
  ASSERT_TRUE(empty->error);
  EXPECT_THROW(std::rethrow_exception(empty->error), Panic);
}

TEST(Select, TimerBranch) {
  boost::asio::io_context context;
  Notify never;
  auto selecting = start(context, select(never.notified(), sleep_for(std::chrono::milliseconds(5))));
  // run_for bounds the test. The 5 millisecond timer is the only branch that can fire.
  context.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(selecting->done);
  EXPECT_EQ(selecting->value->index(), 1u);
}

// Sets its flag from the destructor, so the flag shows that a coroutine frame holding it has been
// destroyed, whether it returned or was cancelled.
struct EndedFlag {
  std::shared_ptr<bool> ended;
  ~EndedFlag() { *ended = true; }
};

boost::asio::awaitable<int> wait_then(std::shared_ptr<Notify> go, std::shared_ptr<bool> ended, int value) {
  EndedFlag flag{std::move(ended)};
  co_await wait(go->notified());
  co_return value;
}

TEST(Select, OperationOutcomeWinsOverAGrantNotYetDelivered) {
  boost::asio::io_context context;
  auto go = std::make_shared<Notify>();
  auto ended = std::make_shared<bool>(false);
  auto [tx, rx] = mpsc::channel<int>(1);
  auto selecting = start(context, select(operation(wait_then(go, ended, 7)), rx.recv()));
  drain(context);
  // notify_one resumes the operation first. The receive is then granted before the select's
  // completion runs, so both branches have an outcome at once.
  go->notify_one();              // the operation is resumed first...
  ASSERT_TRUE(tx.try_send(99));  // ...and the receive is granted before the select's completion runs
  drain(context);
  ASSERT_TRUE(selecting->done);
  // An operation's finished outcome takes precedence over a grant not yet delivered, and that
  // grant is returned to the channel.
  ASSERT_EQ(selecting->value->index(), 0u);
  EXPECT_EQ(std::get<0>(*selecting->value), 7);
  EXPECT_EQ(rx.try_recv().value(), 99) << "the revoked receive gave its value back";
}

TEST(Select, OperationOutcomeIsDeliveredEvenWhenTheSelectIsCancelled) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "cancelled before the operation ended" : "cancelled after it ended");
    boost::asio::io_context context;
    auto go = std::make_shared<Notify>();
    auto ended = std::make_shared<bool>(false);
    Notify other;
    auto selecting = start(context, select(operation(wait_then(go, ended, 7)), other.notified()));
    drain(context);
    if (cancel_first) selecting->cancel();
    go->notify_one();
    // With the operation already resumed, a cancellation arriving later must not drop the 7 it
    // produces.
    if (!cancel_first) selecting->cancel();
    drain(context);
    EXPECT_TRUE(selecting->done);
    // The select completes with a value, not as cancelled, in both orders.
    EXPECT_TRUE(selecting->value) << "an outcome the operation produced was dropped";
    if (selecting->value) {
      EXPECT_EQ(std::get<0>(*selecting->value), 7);
    }
  }
}

boost::asio::awaitable<bool> select_then_check(std::shared_ptr<Notify> go, std::shared_ptr<bool> ended,
                                               std::shared_ptr<Notify> other) {
  auto result = co_await select(operation(wait_then(go, ended, 1)), other->notified());
  // Returns true only when `other` won and the losing operation's frame was already destroyed by
  // the time select returned.
  co_return result.index() == 1 && *ended;
}

TEST(Select, LosingOperationIsCancelledAndHasEndedBeforeTheSelectReturns) {
  boost::asio::io_context context;
  auto go = std::make_shared<Notify>();
  auto other = std::make_shared<Notify>();
  auto ended = std::make_shared<bool>(false);
  auto selecting = start(context, select_then_check(go, ended, other));
  drain(context);
  other->notify_one();
  drain(context);
  ASSERT_TRUE(selecting->done);
  EXPECT_TRUE(*selecting->value);
  go->notify_one();
  // The cancelled operation no longer waits on `go`, so this notify_one becomes a stored wake-up.
  EXPECT_TRUE(has_stored_wake_up(context, *go)) << "the cancelled operation consumed nothing";
}

boost::asio::awaitable<int> fail_later() {
  // Posting suspends once, so the throw happens only after the select has started waiting on both
  // branches.
  co_await boost::asio::post(boost::asio::use_awaitable);
  throw std::runtime_error("read failed");
}

TEST(Select, OperationExceptionIsRethrown) {
  boost::asio::io_context context;
  Notify never;
  auto selecting = start(context, select(operation(fail_later()), never.notified()));
  drain(context);
  ASSERT_TRUE(selecting->error);
  EXPECT_THROW(std::rethrow_exception(selecting->error), std::runtime_error);
}

// The reader pattern of a connection: a read operation (here a receive standing for a socket read, which
// consumes nothing when cancelled) raced against a shutdown signal and a wake-up timer, on the pool.
boost::asio::awaitable<std::optional<int>> read_one(std::shared_ptr<mpsc::Receiver<int>> source) {
  // Yields nullopt once the channel is closed and empty, which ends the reader.
  co_return co_await wait(source->recv());
}

// The reader races every read against the noise and a wake-up timer. The timer doubles after each race the
// read loses and starts short again once it wins: races stay frequent, yet a ready read wins one at last
// however long a read takes on the machine (a sanitizer build), instead of losing every race to a timer
// shorter than itself.
boost::asio::awaitable<int> reader(std::shared_ptr<mpsc::Receiver<int>> source, std::shared_ptr<Notify> noise,
                                   std::shared_ptr<std::atomic<int>> taken) {
  constexpr auto kFirstWakeUp = std::chrono::microseconds(30);
  constexpr auto kLongestWakeUp = std::chrono::microseconds(10000);
  auto wake_up = kFirstWakeUp;
  int expected = 0;
  for (;;) {
    auto next = co_await select(operation(read_one(source)), noise->notified(), sleep_for(wake_up));
    if (next.index() != 0) {
      // Each lost race doubles the timer, capped at 10000 microseconds, for example 30, 60, 120
      // microseconds and so on.
      wake_up = std::min(wake_up * 2, kLongestWakeUp);
      continue;
    }
    wake_up = kFirstWakeUp;
    auto value = std::get<0>(next);
    // After the sender closes the channel, the reader returns how many values it took in order,
    // which should be 600.
    if (!value) co_return expected;
    if (*value != expected) throw std::logic_error("lost or reordered value");
    ++expected;
    // Publishes progress for Noise, which limits how many notifications it fires per value.
    taken->store(expected);
  }
}

// Fires a notification from a thread of its own until destroyed, a few microseconds apart, but at most a
// few times for each value the reader takes: a notification stored while none waits wins the reader's next
// race at once, so notifications without end could keep the read from ever winning one, and the test would
// measure the machine's speed instead of losses.
class Noise {
 public:
  static constexpr int kPerValue = 4;

  Noise(std::shared_ptr<Notify> notify, std::shared_ptr<const std::atomic<int>> taken)
      : thread_([this, notify, taken] {
          while (!stop_) {
            const int seen = taken->load();
            // Fires up to kPerValue notifications, stopping early once the reader takes another
            // value or stop_ is set.
            for (int fired = 0; fired < kPerValue && !stop_ && taken->load() == seen; ++fired) {
              notify->notify_one();
              std::this_thread::sleep_for(std::chrono::microseconds(5));
            }
            while (!stop_ && taken->load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(5));
          }
        }) {}
  // stop_ is set before join so the thread's loops exit and join returns.
  ~Noise() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ so it is initialized before the thread, started in the constructor,
  // first reads it.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(Select, OperationRacedAgainstEventsOnThePoolLosesNothing) {
  runtime::Runtime runtime(4);
  auto noise = std::make_shared<Notify>();
  auto taken = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto result = boost::asio::co_spawn(
      runtime.get_executor(), reader(std::make_shared<mpsc::Receiver<int>>(std::move(rx)), noise, taken),
      boost::asio::use_future);
  // Constructed after the reader is spawned and destroyed at the end of the test, which stops its
  // thread after the result has been checked.
  Noise noisy(noise, taken);
  constexpr int kValues = 600;
  for (int i = 0; i < kValues; ++i) {
    ASSERT_TRUE(tx.send(i));
    // Pausing 50 microseconds every 64 sends gives the reader stretches with nothing to read, so
    // it waits and races.
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  { auto closed = std::move(tx); }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), kValues);
}

}  // namespace
}  // namespace sollan_common::async
