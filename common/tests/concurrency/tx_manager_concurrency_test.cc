/*
 * Tests the transaction manager with processors on a real thread pool. A failed batch shuts the
 * manager down and fails pending and later flushes. A filtered or combineable-only flush also runs
 * the transactions its selection depends on. A randomized workload checks that conflicting
 * transactions never overlap, that each runs once and that they run in submission order. flush
 * starts the strategy's flush as a coroutine on the pool and returns a future, and await bounds
 * the wait on it. In the random test a single Referee, shared by every RefereedExecutor, records
 * under one mutex which keys are held and stamps each operation's start and finish on a logical
 * clock; the final checks compare these stamps with the recorded submissions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sollan_common/runtime.h"
#include "sollan_common/tx/manager.h"
#include "tx_executor_double.h"

// Processors run on a real thread pool here. Every flush is awaited with a time limit, so a flush that
// would wait for ever fails the test instead of hanging it.

namespace sollan_common::tx {
namespace {

using doubles::ExecutionControl;
using doubles::FakeCommands;
using doubles::FakeExecutor;
using doubles::Key;
using doubles::Relationship;
using FlushResult = std::expected<std::size_t, queue::FlushError>;

// Default bound for await, used where a flush may have to wait behind many queued transactions.
constexpr auto kFlushLimit = std::chrono::seconds(20);
// For a flush of a handful of transactions on idle processors, which finishes in milliseconds.
constexpr auto kSmallFlushLimit = std::chrono::seconds(3);

// Runs queue_and_wait_for_all_transactions on the pool through co_spawn with use_future, so the
// test thread can block on it with a time limit. filter and combineable_only are passed through
// unchanged.
template <class Executor>
std::future<FlushResult> flush(runtime::Runtime& runtime, TransactionManager<Executor>& manager,
                               std::optional<Relationship> filter = std::nullopt,
                               bool combineable_only = false) {
  return boost::asio::co_spawn(
      runtime.get_executor(),
      manager.strategy().queue_and_wait_for_all_transactions(std::move(filter), combineable_only),
      boost::asio::use_future);
}

// The flush's result, or none when it did not finish in time.
std::optional<FlushResult> await(std::future<FlushResult>& flushed,
                                 std::chrono::steady_clock::duration limit = kFlushLimit) {
  // On timeout the future is left unread; get is called only once the result is ready.
  if (flushed.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return flushed.get();
}

TEST(TransactionManagerShutdown, AFailedBatchFailsWaitingAndLaterFlushes) {
  runtime::Runtime runtime(4);
  auto control = std::make_shared<ExecutionControl>();
  // Operation 0 is listed as failing. Operation 1 shares key S1 with it and must follow it, while
  // S2 is independent.
  control->failing = {0};
  TransactionManager<FakeExecutor> manager(doubles::make_executors(control, 2));
  manager.start(runtime.get_executor());
  manager.queue_transaction(FakeCommands::parse("S1", 0));
  manager.queue_transaction(FakeCommands::parse("S1", 1));  // never ready: its predecessor fails
  manager.queue_transaction(FakeCommands::parse("S2", 2));

  auto waiting = flush(runtime, manager);
  const std::optional<FlushResult> result = await(waiting);
  ASSERT_TRUE(result) << "the flush still waits for transactions that can no longer run";
  // The flush that was already waiting ends with ShutDown instead of a count.
  EXPECT_EQ(*result, FlushResult(std::unexpected(queue::FlushError::ShutDown)));
  EXPECT_TRUE(manager.is_shut_down());

  manager.queue_transaction(FakeCommands::parse("S3", 3));
  auto later = flush(runtime, manager);
  const std::optional<FlushResult> later_result = await(later);
  ASSERT_TRUE(later_result);
  EXPECT_EQ(*later_result, FlushResult(std::unexpected(queue::FlushError::ShutDown)));
  // Operations 1 and 3 must never start. Operation 2 is independent and may or may not have run,
  // so it is not checked.
  const std::vector<int> started = control->started_operations();
  EXPECT_EQ(std::count(started.begin(), started.end(), 1), 0);
  EXPECT_EQ(std::count(started.begin(), started.end(), 3), 0);
}

// Each case queues its transactions as operations numbered from 0, then flushes once with the
// given filter and flag. executed lists the operations that must start, and its size is the count
// the flush must return.
TEST(TransactionManagerFilteredFlush, AlsoRunsWhatTheSelectionWaitsFor) {
  const struct {
    std::string name;
    std::vector<std::string> transactions;
    std::optional<std::string> filter;
    bool combineable_only;
    std::vector<int> executed;
  } cases[] = {
      {"data behind a namespace change of the file", {"S5", "+S5"}, std::nullopt, true, {0, 1}},
      {"an inode behind a weak holder of it", {"S7 W8", "+S8"}, "S8", false, {0, 1}},
      {"transitively through two transactions", {"S1", "S1 S2", "+S2"}, std::nullopt, true, {0, 1, 2}},
      {"through the predecessor of a joined weak group", {"S3", "W3 S9", "S9"}, "S9", false, {0, 1, 2}},
      {"behind every member of a weak group", {"W4", "W4 S6", "+S4"}, std::nullopt, true, {0, 1, 2}},
      {"unrelated work stays pending", {"S1", "S2", "+S2"}, std::nullopt, true, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime runtime(2);
    auto control = std::make_shared<ExecutionControl>();
    TransactionManager<FakeExecutor> manager(doubles::make_executors(control, 2));
    manager.start(runtime.get_executor());
    int operation = 0;
    for (const std::string& keys : c.transactions)
      manager.queue_transaction(FakeCommands::parse(keys, operation++));

    std::optional<Relationship> filter;
    // Only the first relationship parsed from the filter text is used.
    if (c.filter) filter = doubles::parse_relationships(*c.filter).at(0);
    auto flushed = flush(runtime, manager, filter, c.combineable_only);
    const std::optional<FlushResult> result = await(flushed, kSmallFlushLimit);
    if (!result) {
      ADD_FAILURE() << "the flush waits for a transaction that nothing queues";
      continue;
    }
    // The count includes the dependencies the flush had to run, not only the selected
    // transactions.
    EXPECT_EQ(*result, FlushResult(c.executed.size()));
    std::vector<int> started = control->started_operations();
    // Sorted because concurrent processors may start operations in any order.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, c.executed);
  }
}

// Checks, as batches run, that no two conflicting transactions run at once, and records when each
// transaction started and finished on one logical clock.
class Referee {
 public:
  // One stamp slot per operation number, so every operation in a batch must be below operations or
  // at() throws.
  explicit Referee(std::size_t operations) : stamps_(operations) {}

  // For each transaction, checks each key against the holders already counted. A strong holder
  // conflicts with anything, a strong relationship also conflicts with weak holders, and weak
  // relationships may share a key. The relationship is then counted as held, and every operation
  // of the transaction gets one new tick and one more run.
  void begin(const std::vector<FakeCommands>& batch) {
    std::lock_guard lock(mutex_);
    for (const FakeCommands& commands : batch) {
      for (const Relationship& relationship : commands.relationships) {
        Holders& holders = active_[relationship.key];
        if (holders.strong > 0 || (relationship.is_strong() && holders.weak > 0)) {
          violations_.push_back("conflicting run on " + debug::debug(relationship.key) + " by " +
                                debug::debug(commands));
        }
        ++(relationship.is_strong() ? holders.strong : holders.weak);
      }
      // One tick per transaction, so operations merged into one transaction share a start stamp,
      // which the final check uses to recognise them.
      const std::uint64_t now = ++clock_;
      for (const int operation : commands.operations) {
        Stamp& stamp = stamps_.at(static_cast<std::size_t>(operation));
        ++stamp.runs;
        stamp.start = now;
      }
    }
  }

  // Releases the holder counts that begin added and stamps finish with a new tick. Since ticks are
  // taken under the same mutex, finish is always greater than that transaction's start.
  void end(const std::vector<FakeCommands>& batch) {
    std::lock_guard lock(mutex_);
    for (const FakeCommands& commands : batch) {
      for (const Relationship& relationship : commands.relationships) {
        Holders& holders = active_[relationship.key];
        --(relationship.is_strong() ? holders.strong : holders.weak);
      }
      const std::uint64_t now = ++clock_;
      for (const int operation : commands.operations)
        stamps_.at(static_cast<std::size_t>(operation)).finish = now;
    }
  }

  // The clock starts at 0 and is pre-incremented, so the first tick is 1 and finish stays 0 only
  // until end has run.
  bool finished(int operation) {
    std::lock_guard lock(mutex_);
    return stamps_.at(static_cast<std::size_t>(operation)).finish != 0;
  }

  struct Stamp {
    std::uint64_t start = 0;  // shared by the operations merged into one transaction
    std::uint64_t finish = 0;
    int runs = 0;
  };

  std::vector<Stamp> stamps() {
    std::lock_guard lock(mutex_);
    return stamps_;
  }

  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }

 private:
  struct Holders {
    int strong = 0;
    int weak = 0;
  };

  std::mutex mutex_;
  std::unordered_map<Key, Holders, KeyHash<Key>> active_;
  std::uint64_t clock_ = 0;
  std::vector<Stamp> stamps_;
  std::vector<std::string> violations_;
};

class RefereedExecutor {
 public:
  using Transaction = FakeCommands;

  RefereedExecutor(std::shared_ptr<Referee> referee, std::uint64_t seed)
      : referee_(std::move(referee)), seed_(seed) {}

  // Records the batch as running, yields 0 to 3 times through post on its own executor, then
  // records it as finished, and returns false for every batch. The yield count is derived from
  // seed_ xor number, so a given seed and batch number always yield the same number of times.
  boost::asio::awaitable<bool> execute(std::vector<FakeCommands> batch, std::uint64_t number) const {
    const std::shared_ptr<Referee> referee = referee_;
    referee->begin(batch);
    // Give other processors, flushes and submitters time to overlap with this batch.
    std::mt19937_64 random(seed_ ^ number);
    const auto executor = co_await boost::asio::this_coro::executor;
    for (int yields = static_cast<int>(random() % 4); yields > 0; --yields) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    referee->end(batch);
    co_return false;
  }

 private:
  std::shared_ptr<Referee> referee_;
  std::uint64_t seed_;
};

// What one operation was queued with, kept so that selection and conflicts can be checked after
// the run.
struct Submission {
  std::vector<Relationship> relationships;
  bool combineable;
};

// Per-file work (one Strong inode key, combinable) or namespace work (one to three relationships over a
// few inodes and entries, never Strong and Weak on one key).
Submission random_submission(std::mt19937_64& random) {
  const auto pick = [&](std::uint64_t n) { return random() % n; };
  // One in three submissions is a single combinable strong key on an inode from 1 to 5.
  if (pick(3) == 0) return {{strong(doubles::inode_key(1 + pick(5)))}, true};
  Submission submission{{}, false};
  const std::uint64_t count = 1 + pick(3);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t inode = 1 + pick(5);
    const std::uint64_t name = pick(3);
    // name 0 picks the inode key itself; 1 and 2 pick entry "a" or "b" under that inode.
    Key key = name == 0 ? doubles::inode_key(inode) : doubles::entry_key(inode, name == 1 ? "a" : "b");
    const bool taken = std::any_of(submission.relationships.begin(), submission.relationships.end(),
                                   [&](const Relationship& r) { return r.key == key; });
    // A key already used is skipped, so a namespace submission may end with fewer than count
    // relationships but never has two on one key.
    if (taken) continue;
    // Each kept relationship is weak one time in three and strong otherwise.
    submission.relationships.push_back(pick(3) == 0 ? weak(std::move(key)) : strong(std::move(key)));
  }
  return submission;
}

// Same rule as Referee::begin: a shared key conflicts when at least one side is strong.
bool conflict(const Submission& a, const Submission& b) {
  for (const Relationship& x : a.relationships) {
    for (const Relationship& y : b.relationships) {
      if (x.key == y.key && (x.is_strong() || y.is_strong())) return true;
    }
  }
  return false;
}

bool selected_by(const Submission& submission, const std::optional<Relationship>& filter,
                 bool combineable_only) {
  // combineable_only excludes non-combinable submissions. A filter then needs a relationship equal
  // to it, and with no filter every remaining submission is selected.
  if (combineable_only && !submission.combineable) return false;
  return !filter || std::find(submission.relationships.begin(), submission.relationships.end(), *filter) !=
                        submission.relationships.end();
}

// For each of 24 seeds, two threads submit 150 random submissions each, 300 operations in all.
// Meanwhile the test thread runs flushes one after another. Afterwards it checks that no
// conflicting transactions overlapped, that each operation ran exactly once, and that conflicting
// operations finished in operation-number order.
TEST(TransactionManagerProperties, RandomWorkloadsRunSafelyInOrderAndOnce) {
  constexpr int kSeeds = 24;
  constexpr int kSubmitters = 2;
  constexpr int kPerSubmitter = 150;
  constexpr int kOperations = kSubmitters * kPerSubmitter;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    runtime::Runtime runtime(4);
    auto referee = std::make_shared<Referee>(kOperations);
    std::vector<RefereedExecutor> executors;
    // Three processors, each seeded from the run's seed, share the one referee.
    for (std::uint64_t id = 0; id < 3; ++id) executors.emplace_back(referee, seed * 31 + id);
    TransactionManager<RefereedExecutor> manager(std::move(executors));
    manager.start(runtime.get_executor());

    // Submissions are numbered in the order the list receives them.
    std::mutex submit_mutex;
    std::vector<Submission> submissions(kOperations);
    int submitted = 0;
    std::vector<std::jthread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        std::mt19937_64 random(seed * 1000 + static_cast<std::uint64_t>(s));
        for (int i = 0; i < kPerSubmitter; ++i) {
          Submission submission = random_submission(random);
          {
            // Numbering and queuing under one lock makes each operation number match the order in
            // which queue_transaction receives the operations, which the order check relies on.
            std::lock_guard lock(submit_mutex);
            const int operation = submitted++;
            submissions[static_cast<std::size_t>(operation)] = submission;
            manager.queue_transaction(
                FakeCommands{submission.relationships, submission.combineable, {operation}});
          }
          if (random() % 8 == 0) std::this_thread::yield();
        }
      });
    }

    // One flusher at a time, as the scheduler runs them: when a flush returns, every transaction it
    // selected that was submitted before it began has finished.
    std::mt19937_64 random(seed);
    bool last_pass = false;
    while (!last_pass) {
      int before;
      {
        std::lock_guard lock(submit_mutex);
        // Read under the submit lock, so operations 0 to before-1 were all queued before this
        // flush began.
        before = submitted;
      }
      // The last pass happens only once all 300 operations are queued. It uses no filter and no
      // combinable restriction, so it must finish every operation.
      last_pass = before == kOperations;
      std::optional<Relationship> filter;
      bool combineable_only = false;
      if (!last_pass) {
        // One flush in three filters on a strong key of an inode from 1 to 5; independently, one
        // in three asks for combinable work only.
        if (random() % 3 == 0) filter = strong(doubles::inode_key(1 + random() % 5));
        combineable_only = random() % 3 == 0;
      }
      auto flushed = flush(runtime, manager, filter, combineable_only);
      const std::optional<FlushResult> result = await(flushed);
      ASSERT_TRUE(result) << "a flush did not return";
      ASSERT_TRUE(result->has_value());
      // Only operations queued before the flush began are required to have finished; later ones
      // may still be pending.
      for (int operation = 0; operation < before; ++operation) {
        if (selected_by(submissions[static_cast<std::size_t>(operation)], filter, combineable_only)) {
          ASSERT_TRUE(referee->finished(operation))
              << "operation " << operation << " was selected but is unfinished";
        }
      }
    }
    for (std::jthread& submitter : submitters) submitter.join();

    EXPECT_EQ(referee->violations(), std::vector<std::string>{});
    const std::vector<Referee::Stamp> stamps = referee->stamps();
    // Compares every pair: each operation must have exactly one run, and an earlier operation must
    // finish before any later conflicting one starts.
    for (int a = 0; a < kOperations; ++a) {
      const Referee::Stamp& first = stamps[static_cast<std::size_t>(a)];
      ASSERT_EQ(first.runs, 1) << "operation " << a;
      for (int b = a + 1; b < kOperations; ++b) {
        const Referee::Stamp& second = stamps[static_cast<std::size_t>(b)];
        if (first.start == second.start) continue;  // merged into one transaction
        if (conflict(submissions[static_cast<std::size_t>(a)], submissions[static_cast<std::size_t>(b)])) {
          ASSERT_LT(first.finish, second.start)
              << "operation " << b << " ran before the earlier " << a << " finished";
        }
      }
    }
  }
}

}  // namespace
}  // namespace sollan_common::tx
