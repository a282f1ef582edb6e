/*
 * Tests task spawning on an executor. spawn returns a handle whose join yields the task's value or
 * a JoinError, and abort cancels a task that is still waiting. JoinSet hands back outcomes in the
 * order its tasks finish, and spawn_then passes the outcome to a finisher. Most tests run a
 * single-threaded io_context: they begin an awaited operation with start and then step the context
 * with drain, so each check sees the state after all ready work has run. Weak pointers to values
 * held in coroutine frames show whether an aborted or abandoned task's frame was destroyed.
 */
#include "sollan_common/async/spawn.h"

#include <chrono>
#include <future>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/async/join_set.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/semaphore.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

// Suspends once through post before returning, so 42 is produced only when the executor runs the
// task, never inside the spawn call.
boost::asio::awaitable<int> answer() {
  co_await boost::asio::post(boost::asio::use_awaitable);
  co_return 42;
}

// Both branches throw after one post. Kind "panic" goes through panic with the formatted text
// "broken invariant 7", and any other kind throws a std::runtime_error. The tests expect both to
// reach join as a panic error.
boost::asio::awaitable<int> fail_with(std::string kind) {
  co_await boost::asio::post(boost::asio::use_awaitable);
  if (kind == "panic") panic("broken invariant {}", 7);
  throw std::runtime_error("plain failure");
}

// The held pointer lives in the coroutine frame, so a weak_ptr to it expires only when that frame
// is destroyed. The tests never notify before the task is aborted or dropped.
boost::asio::awaitable<int> wait_for_ever(std::shared_ptr<Notify> never, std::shared_ptr<int> held) {
  co_await wait(never->notified());
  co_return *held;
}

TEST(Spawn, JoinGivesTheTaskValue) {
  boost::asio::io_context context;
  auto handle = spawn(context.get_executor(), answer());
  // join is awaited only after spawn, and nothing runs until drain, so the outcome is read after
  // the task has finished.
  auto joined = start(context, wait(handle.join()));
  drain(context);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(joined->value->value(), 42);
}

TEST(Spawn, AnExceptionEndsOnlyItsTaskAndIsLogged) {
  struct Case {
    std::string kind;
    std::string message;
  };
  for (const auto& c : {Case{"panic", "broken invariant 7"}, Case{"other", "plain failure"}}) {
    SCOPED_TRACE(c.kind);
    log::LogCapture capture("error");
    boost::asio::io_context context;
    auto handle = spawn(context.get_executor(), fail_with(c.kind));
    auto joined = start(context, wait(handle.join()));
    drain(context);
    EXPECT_TRUE(joined->done && joined->value && !*joined->value);
    // Skips this case's remaining checks when there is no outcome or it holds a value, since
    // error() would otherwise be read from an expected without an error.
    if (!joined->done || !joined->value || *joined->value) continue;
    const JoinError& error = joined->value->error();
    EXPECT_TRUE(error.is_panic());
    EXPECT_EQ(error.message(), c.message);
    // The task id appears in both the log line and the debug form; with id 3, for example, the
    // line is "task 3 panicked: plain failure".
    std::string id = std::to_string(handle.id().value);
    EXPECT_EQ(capture.messages("sollan_common::async::spawn"),
              std::vector<std::string>{"task " + id + " panicked: " + c.message});
    EXPECT_EQ(debug::debug(error), "JoinError::Panic(TaskId(" + id + "), \"" + c.message + "\")");
  }
}

TEST(Spawn, AbortEndsAWaitingTaskAsCancelled) {
  boost::asio::io_context context;
  auto never = std::make_shared<Notify>();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto handle = spawn(context.get_executor(), wait_for_ever(never, std::move(held)));
  // This drain runs the task up to its wait on never, so abort reaches a task that has started and
  // is suspended, as is_finished being false confirms.
  drain(context);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  auto joined = start(context, wait(handle.join()));
  drain(context);
  ASSERT_TRUE(joined->done);
  EXPECT_TRUE(joined->value->error().is_cancelled());
  EXPECT_EQ(joined->value->error().text(), "task " + std::to_string(handle.id().value) + " was cancelled");
  EXPECT_TRUE(watch.expired()) << "the aborted task's frame is gone";
  // The notification is sent after the abort. If the cancelled waiter had still been registered it
  // would have taken it, so a new waiter finishing shows the notification was kept for it.
  never->notify_one();
  auto stored = start(context, wait(never->notified()));
  drain(context);
  EXPECT_TRUE(stored->done) << "the aborted waiter consumed nothing";
}

TEST(Spawn, AbortAfterTheTaskFinishedKeepsItsValue) {
  boost::asio::io_context context;
  auto handle = spawn(context.get_executor(), answer());
  // drain lets the task finish before abort, so the abort comes too late and join still yields 42.
  drain(context);
  handle.abort();
  auto joined = start(context, wait(handle.join()));
  drain(context);
  EXPECT_EQ(joined->value->value(), 42);
}

// Keeps the acquired permit in its frame while it waits on release, then returns the id so the
// test can tell which task finished.
boost::asio::awaitable<int> hold_permit(std::shared_ptr<Semaphore> semaphore, std::shared_ptr<Notify> release, int id) {
  auto permit = co_await wait(semaphore->acquire(1));
  co_await wait(release->notified());
  co_return id;
}

TEST(JoinSet, JoinsInFinishingOrderAndReportsEmpty) {
  boost::asio::io_context context;
  JoinSet<int> set(context.get_executor());
  auto release = std::make_shared<Notify>();
  // Two permits, so acquire in hold_permit does not block; only the wait on release keeps that
  // task running.
  auto semaphore = std::make_shared<Semaphore>(2);
  set.spawn(hold_permit(semaphore, release, 1));
  set.spawn(answer());
  drain(context);
  EXPECT_EQ(set.size(), 2u);
  auto first = start(context, wait(set.join_next()));
  drain(context);
  // answer finishes after one post while hold_permit is still waiting, so the first join_next
  // yields 42.
  EXPECT_EQ(first->value->value().value(), 42);
  auto second = start(context, wait(set.join_next()));
  drain(context);
  // Nothing else has finished, so the second join stays pending until release is notified.
  EXPECT_FALSE(second->done);
  release->notify_one();
  drain(context);
  EXPECT_EQ(second->value->value().value(), 1);
  auto none = start(context, wait(set.join_next()));
  drain(context);
  // join_next on an empty set completes with an empty optional instead of waiting.
  EXPECT_FALSE(none->value->has_value());
  EXPECT_TRUE(set.empty());
}

TEST(JoinSet, CancelledJoinLeavesTheOutcomeInTheSet) {
  boost::asio::io_context context;
  JoinSet<int> set(context.get_executor());
  auto release = std::make_shared<Notify>();
  auto semaphore = std::make_shared<Semaphore>(1);
  set.spawn(hold_permit(semaphore, release, 5));
  drain(context);
  auto cancelled = start(context, wait(set.join_next()));
  drain(context);
  cancelled->cancel();
  release->notify_one();  // the task finishes and its outcome is granted before the cancellation runs
  drain(context);
  // Although the outcome was granted first, the join reports cancelled, and the next join_next
  // still receives the outcome, 5.
  EXPECT_TRUE(cancelled->cancelled);
  auto again = start(context, wait(set.join_next()));
  drain(context);
  EXPECT_EQ(again->value->value().value(), 5);
}

TEST(JoinSet, AbortAllAndDestructionCancelRunningTasks) {
  boost::asio::io_context context;
  auto never = std::make_shared<Notify>();
  auto held = std::make_shared<int>(3);
  std::weak_ptr<int> watch = held;
  {
    JoinSet<int> set(context.get_executor());
    set.spawn(wait_for_ever(never, held));
    set.spawn(answer());
    drain(context);
    // Here answer has already finished and the other task waits on never. The two joins therefore
    // give one value and one cancellation in either order, which is why a multiset is compared.
    set.abort_all();
    std::multiset<std::string> outcomes;
    for (int i = 0; i < 2; ++i) {
      auto next = start(context, wait(set.join_next()));
      drain(context);
      outcomes.insert((*next->value)->has_value() ? "value" : ((*next->value)->error().is_cancelled() ? "cancelled" : "panic"));
    }
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"cancelled", "value"}));
    // A task spawned after abort_all is left waiting, so only the set's destructor at the end of
    // this scope can end it.
    set.spawn(wait_for_ever(never, held));
    drain(context);
  }
  // Dropping the test's own reference leaves the frame's copy as the last owner, so watch expires
  // only if the frame was destroyed.
  held.reset();
  drain(context);
  EXPECT_TRUE(watch.expired()) << "destroying the set aborted its task";
}

// Indices 49, 99, … panic, so 400 tasks give 8 panics; every other task returns i*i.
boost::asio::awaitable<int> square_later(int i) {
  co_await boost::asio::post(boost::asio::use_awaitable);
  if (i % 50 == 49) panic("task {} gave up", i);
  co_return i * i;
}

// Spawns every task into one JoinSet and calls join_next until it yields an empty optional. An
// outcome holding a value adds to sum, and any error counts as a panic.
boost::asio::awaitable<std::pair<long, int>> run_many(boost::asio::any_io_executor executor, int tasks) {
  JoinSet<int> set(executor);
  for (int i = 0; i < tasks; ++i) set.spawn(square_later(i));
  long sum = 0;
  int panics = 0;
  // next is join_next's optional, *next the task's expected outcome, and **next its value.
  while (auto next = co_await wait(set.join_next())) {
    if (*next) {
      sum += **next;
    } else {
      ++panics;
    }
  }
  co_return std::pair{sum, panics};
}

TEST(JoinSet, ManyTasksOnThePool) {
  // Log output is turned off because the 8 panicking tasks would otherwise each log an error.
  log::LogCapture capture("off");
  runtime::Runtime runtime(4);
  constexpr int kTasks = 400;
  auto result = boost::asio::co_spawn(runtime.get_executor(), run_many(runtime.get_executor(), kTasks),
                                      boost::asio::use_future);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  long expected = 0;
  for (int i = 0; i < kTasks; ++i) {
    // Skips the same indices that panic; long{i} keeps the product in long before it is summed.
    if (i % 50 != 49) expected += long{i} * i;
  }
  EXPECT_EQ(result.get(), (std::pair<long, int>{expected, kTasks / 50}));
}

}  // namespace
}  // namespace sollan_common::async

namespace sollan_common::async {
namespace {

TEST(SpawnThen, TheOutcomeGoesToTheFinisherOnce) {
  struct Case {
    std::string kind;
    std::optional<int> value;
    std::string panic;
  };
  for (const auto& c : {Case{"value", 42, ""}, Case{"panic", std::nullopt, "broken invariant 7"}}) {
    SCOPED_TRACE(c.kind);
    log::LogCapture capture("error");
    boost::asio::io_context context;
    std::vector<std::expected<int, JoinError>> outcomes;
    // Both coroutines return awaitable<int>, so the conditional can choose the body per case.
    auto body = c.kind == "value" ? answer() : fail_with(c.kind);
    spawn_then(context.get_executor(), std::move(body),
               [&outcomes](std::expected<int, JoinError> outcome) { outcomes.push_back(std::move(outcome)); });
    EXPECT_TRUE(outcomes.empty()) << "the task runs on its executor, not in the call";
    drain(context);
    EXPECT_EQ(outcomes.size(), 1u);
    if (outcomes.size() != 1) continue;
    if (c.value) {
      EXPECT_EQ(outcomes[0].value(), *c.value);
    } else {
      EXPECT_TRUE(outcomes[0].error().is_panic());
      EXPECT_EQ(outcomes[0].error().message(), c.panic);
    }
  }
}

TEST(SpawnThen, ATaskLeftWaitingWhenTheRuntimeStopsFinishesNothing) {
  auto never = std::make_shared<Notify>();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // The counter is shared with the finisher through a shared_ptr, so it can still be read after
  // the context is destroyed.
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    boost::asio::io_context context;
    spawn_then(context.get_executor(), wait_for_ever(never, std::move(held)),
               [finished](std::expected<int, JoinError>) { finished->fetch_add(1); });
    drain(context);
  }
  EXPECT_EQ(finished->load(), 0);
  EXPECT_TRUE(watch.expired()) << "the abandoned task's frame was freed with its context";
}

// Increments started before its first suspension, then waits in a select on the notification or an
// acquire of 5 permits. The semaphore starts with only 1 permit.
boost::asio::awaitable<void> wait_holding(std::shared_ptr<Notify> never, std::shared_ptr<int> held,
                                          std::shared_ptr<Semaphore> semaphore,
                                          std::shared_ptr<std::atomic<int>> started) {
  started->fetch_add(1);
  auto next = co_await select(never->notified(), semaphore->acquire(5));
  (void)next;
  (void)held;
}

TEST(Spawn, TasksStillWaitingWhenTheRuntimeIsDroppedAreFreed) {
  auto never = std::make_shared<Notify>();
  auto semaphore = std::make_shared<Semaphore>(1);
  auto held = std::make_shared<int>(1);
  auto started = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<int> watch = held;
  {
    runtime::Runtime runtime(2);
    for (int i = 0; i < 3; ++i) spawn(runtime.get_executor(), wait_holding(never, held, semaphore, started));
    // After this reset the three frames are the only owners, so watch expires only once all of
    // them are destroyed.
    held.reset();
    // A task that has started runs on to its wait: stopping the pool lets the running step finish.
    while (started->load() != 3) std::this_thread::yield();
  }
  EXPECT_TRUE(watch.expired()) << "the abandoned tasks' frames were freed with the runtime";
}

}  // namespace
}  // namespace sollan_common::async
