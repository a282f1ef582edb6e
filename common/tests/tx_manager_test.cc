/*
 * Tests the transaction manager and its processors against the fake executor. Work is queued with
 * queue_transaction, and nothing runs until a flush coroutine from the manager's strategy asks for
 * it. The test then polls the one io_context by hand and inspects what the shared ExecutionControl
 * recorded. Batches are held, failed or made to panic by putting operation numbers into that
 * control before a flush, and held batches are let go through its release notify. Results are
 * checked through each flush future's count, the batch contents and numbers, and captured log
 * lines. The last test builds processors and the queueing object by hand, so it can pick which
 * processor gets which transaction.
 */
#include "sollan_common/tx/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "tx_executor_double.h"

// The processors, flushes and executors here all run on one single-threaded context that the test drives,
// so every interleaving is fixed and a flush that does not complete shows as not ready after a drain.

namespace sollan_common::tx {
namespace {

using doubles::ExecutionControl;
using doubles::FakeCommands;
using doubles::FakeExecutor;
using FlushResult = std::expected<std::size_t, queue::FlushError>;
using State = PendingTransactionState;

// A zero-second wait only asks whether the value is already there. Blocking here would hang the
// test, because only drain() runs the context.
template <class T>
bool ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// manager_ stays empty until start(), so each test picks its number of processors and must call
// start before add or flush.
class TransactionManagerTest : public ::testing::Test {
 protected:
  using Manager = TransactionManager<FakeExecutor>;

  // Builds one fake executor per processor, all sharing control_, then drains so each processor
  // reaches its first wait before any work is queued; the log test expects "Processor 0 waiting
  // for a new transaction" as its first line.
  void start(std::size_t processors) {
    manager_.emplace(doubles::make_executors(control_, processors));
    manager_->start(context_.get_executor());
    drain();
  }

  // Submits work written as in FakeCommands::parse; its operation number is its submission order.
  AddTransactionResult add(const std::string& keys) {
    // Operation numbers count from 0 across a test, so the first add is operation 0 and the second
    // is 1. The held, failing and panicking sets and the expected batches all refer to these
    // numbers.
    return manager_->queue_transaction(FakeCommands::parse(keys, next_operation_++));
  }

  // filter limits the flush to pending work that matches one relationship, and combineable_only
  // limits it to combinable work; the data_only flushes below pass true.
  std::future<FlushResult> flush(std::optional<doubles::Relationship> filter = std::nullopt,
                                 bool combineable_only = false) {
    // The flush coroutine only makes progress when drain() polls context_; use_future hands its
    // result to a future that ready() can check.
    return boost::asio::co_spawn(
        context_,
        manager_->strategy().queue_and_wait_for_all_transactions(std::move(filter), combineable_only),
        boost::asio::use_future);
  }

  void drain() {
    // poll leaves the io_context stopped once it runs out of work, so without restart every later
    // drain would run nothing.
    context_.restart();
    // poll runs only the handlers that are ready now, so a held batch leaves its flush unfinished
    // instead of blocking the test.
    context_.poll();
  }

  void release_held_batch() {
    // Wakes the executor waiting on release, then drains so that batch completes and anything that
    // depended on it can be queued.
    control_->release.notify_one();
    drain();
  }

  // Keeps only each batch's per-transaction operations, dropping processor and batch number, so
  // results compare against nested literals.
  std::vector<std::vector<std::vector<int>>> batches() {
    std::vector<std::vector<std::vector<int>>> out;
    for (const auto& batch : control_->started()) out.push_back(batch.transactions);
    return out;
  }

  boost::asio::io_context context_;
  // Shared with every fake executor; tests fill its failing, held and panicking sets before the
  // flush whose batches they should affect.
  std::shared_ptr<ExecutionControl> control_ = std::make_shared<ExecutionControl>();
  std::optional<Manager> manager_;
  int next_operation_ = 0;
};

TEST_F(TransactionManagerTest, RunsTransactionsOnlyWhenAFlushAsksForThem) {
  start(2);
  add("S1");
  add("S2");
  // Queueing alone starts nothing: after the drain, no batch has reached an executor.
  drain();
  EXPECT_TRUE(control_->started().empty());

  auto flushed = flush();
  drain();
  ASSERT_TRUE(ready(flushed));
  EXPECT_EQ(flushed.get(), FlushResult(2));
  std::vector<int> operations = control_->started_operations();
  // With two processors the test does not fix which batch starts first, so the operations are
  // sorted before comparing.
  std::sort(operations.begin(), operations.end());
  EXPECT_EQ(operations, (std::vector<int>{0, 1}));
}

// A caller learns, under the list's lock, which pending transaction holds its new one: the one it merged
// into, else itself; after a processor took a transaction, nothing merges into it any more.
TEST_F(TransactionManagerTest, QueueingAnswersAboutThePendingTransactionThatHoldsTheNewOne) {
  start(1);
  // The callback gets the pending transaction that now holds the new work and returns that
  // holder's first operation, which tells which pending transaction it is.
  const auto first_operation = [](const AddTransactionResult&, const FakeCommands& holder) {
    return holder.operations.front();
  };
  EXPECT_EQ(manager_->queue_transaction(FakeCommands::parse("+S1", 0), first_operation), 0);
  // Both items are "+S1", so they are combinable on the same key: operation 1 merges into 0 and
  // the answer is 0.
  EXPECT_EQ(manager_->queue_transaction(FakeCommands::parse("+S1", 1), first_operation), 0) << "merged";
  // Holding operation 0 keeps the merged batch {0, 1} running, so the next adds find it taken by a
  // processor.
  control_->held.insert(0);
  auto flushed = flush();
  drain();
  ASSERT_EQ(control_->started().size(), 1u);
  // Operation 2 cannot merge into the taken transaction, so it becomes its own holder and the
  // callback returns 2.
  EXPECT_EQ(manager_->queue_transaction(FakeCommands::parse("+S1", 2), first_operation), 2)
      << "taken: its own";
  EXPECT_EQ(manager_->queue_transaction(FakeCommands::parse("+S1", 3)).kind,
            AddTransactionResult::Kind::Combined)
      << "into the pending one";
  // Letting the held batch end is enough for the flush to finish.
  release_held_batch();
  EXPECT_TRUE(ready(flushed));
}

TEST_F(TransactionManagerTest, AFlushWithNothingToWaitForReturnsAtOnce) {
  // The capture is created before start so that the processor's start-up lines are recorded as
  // well.
  log::LogCapture capture;
  start(1);
  auto empty = flush();
  drain();
  ASSERT_TRUE(ready(empty));
  EXPECT_EQ(empty.get(), FlushResult(0));

  add("S1");
  // Only S1 is pending, so a filter on Strong inode 2 matches nothing: the count is 0 and no batch
  // starts.
  auto unmatched = flush(strong(doubles::inode_key(2)));
  drain();
  ASSERT_TRUE(ready(unmatched));
  EXPECT_EQ(unmatched.get(), FlushResult(0));
  EXPECT_TRUE(control_->started().empty());
  // A flush that matched nothing writes no queueing summary under the manual strategy's target.
  EXPECT_TRUE(capture.messages("sollan_common::tx::queue::manual").empty());
}

TEST_F(TransactionManagerTest, AFlushWaitsForTheDependentsItIncluded) {
  start(2);
  add("S1");
  // Two items that never merge, both on inode 1: the second waits for the first to finish.
  add("S1");
  control_->held = {0};
  auto flushed = flush();
  drain();
  // The flush included both, so it stays pending while only batch {0} has run.
  EXPECT_FALSE(ready(flushed));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::vector<int>>>{{{0}}}));

  // The processor that finishes the first queues the second, because the flush waits for it.
  release_held_batch();
  ASSERT_TRUE(ready(flushed));
  // The count covers both transactions, even though the second was queued only after the first
  // batch ended.
  EXPECT_EQ(flushed.get(), FlushResult(2));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::vector<int>>>{{{0}}, {{1}}}));
}

TEST_F(TransactionManagerTest, ATransactionReadiedWithoutAWaiterWaitsForTheNextFlush) {
  start(1);
  // Combinable work on inode 1, followed by non-combinable work that depends on it.
  add("+S1");
  add("S1");
  // A combinable-only flush includes only operation 0 and counts 1.
  auto data_only = flush(std::nullopt, true);
  drain();
  ASSERT_TRUE(ready(data_only));
  EXPECT_EQ(data_only.get(), FlushResult(1));
  EXPECT_EQ(control_->started_operations(), (std::vector<int>{0}));

  // Operation 1 became ready when 0 finished, but no flush was waiting for it. This flush queues
  // it and counts 1.
  auto all = flush();
  drain();
  ASSERT_TRUE(ready(all));
  EXPECT_EQ(all.get(), FlushResult(1));
  EXPECT_EQ(control_->started_operations(), (std::vector<int>{0, 1}));
}

TEST_F(TransactionManagerTest, ASecondFlushSkipsWhatTheFirstWaitsFor) {
  log::LogCapture capture;
  start(1);
  add("S1");
  add("S1");
  control_->held = {0};
  auto first = flush();
  drain();
  // S2 is unrelated to inode 1, so the second flush can queue it at once.
  add("S2");
  auto second = flush();
  drain();
  EXPECT_FALSE(ready(first));
  // The single processor is still inside held batch {0}, so S2 cannot start and the second flush
  // also waits.
  EXPECT_FALSE(ready(second));

  release_held_batch();
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(first.get(), FlushResult(2));
  // The second flush skipped operation 1, which the first already waits for, so it counts only S2;
  // both summary lines below record this as skipped=1.
  EXPECT_EQ(second.get(), FlushResult(1));
  EXPECT_EQ(capture.messages("sollan_common::tx::queue::manual"),
            (std::vector<std::string>{
                "sync_internal: queued 1 transactions (stats={WaitingForDependencies: 1, ReadyToQueue: 1}, "
                "skipped=0, included=2)",
                "sync_internal: queued 1 transactions (stats={WaitingForDependencies: 1, ReadyToQueue: 1}, "
                "skipped=1, included=1)",
            }));
}

TEST_F(TransactionManagerTest, ABatchTakesEverythingQueuedOldestSubmissionFirst) {
  start(1);
  add("S1");
  add("+S2");
  add("S3");
  // The first flush queues the newer transaction, the second the two around it, before the processor
  // wakes; its batch number is one above that of its first, empty pass.
  auto data_only = flush(std::nullopt, true);
  // Both flushes are issued before any drain, so the processor finds all three transactions when
  // it wakes.
  auto all = flush();
  drain();
  ASSERT_TRUE(ready(data_only));
  ASSERT_TRUE(ready(all));
  const auto started = control_->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].number, 2u);
  // Operation 1 was queued first, yet the batch is in submission order: 0, 1, 2.
  EXPECT_EQ(started[0].transactions, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
}

TEST_F(TransactionManagerTest, ABatchHoldsAtMostTheBatchLimit) {
  start(1);
  // This adds PROCESSOR_BATCH_LIMIT + 1 independent transactions on inodes 0 up to the limit, one
  // more than a single batch may hold.
  for (std::size_t i = 0; i <= PROCESSOR_BATCH_LIMIT; ++i) add("S" + std::to_string(i));
  auto flushed = flush();
  drain();
  ASSERT_TRUE(ready(flushed));
  EXPECT_EQ(flushed.get(), FlushResult(PROCESSOR_BATCH_LIMIT + 1));
  const auto started = control_->started();
  ASSERT_EQ(started.size(), 2u);
  // The first batch is full and starts with the oldest transaction. The one left over goes alone
  // into the next batch, numbered one higher.
  ASSERT_EQ(started[0].transactions.size(), PROCESSOR_BATCH_LIMIT);
  EXPECT_EQ(started[0].transactions.front(), std::vector<int>{0});
  EXPECT_EQ(started[0].transactions.back(), std::vector<int>{static_cast<int>(PROCESSOR_BATCH_LIMIT) - 1});
  EXPECT_EQ(started[1].transactions,
            (std::vector<std::vector<int>>{{static_cast<int>(PROCESSOR_BATCH_LIMIT)}}));
  EXPECT_EQ(started[1].number, started[0].number + 1);
}

TEST_F(TransactionManagerTest, StartsOnlyOnce) {
  start(1);
  try {
    // A second start panics; the catch checks its message, and reaching FAIL means the call was
    // accepted.
    manager_->start(context_.get_executor());
    FAIL() << "a second start was accepted";
  } catch (const Panic& stop) {
    EXPECT_STREQ(stop.what(), "TransactionManager::start() called multiple times");
  }
}

TEST_F(TransactionManagerTest, LogsEachStepOfAFlush) {
  log::LogCapture capture;
  start(1);
  // The two "+S5" items merge into Index(1, 0), which is ready to queue. The plain "S5" becomes
  // Index(2, 0) and waits on it.
  add("+S5");
  add("+S5");
  add("S5");
  auto flushed = flush();
  drain();
  ASSERT_TRUE(ready(flushed));
  // In this trace, the processor queues the dependent transaction right after batch 2 completes,
  // within the same drain.
  EXPECT_EQ(capture.messages("sollan_common::tx"),
            (std::vector<std::string>{
                "Processor 0 waiting for a new transaction",
                "add_transaction Index(1, 0): created with state=ReadyToQueue",
                "add_transaction Index(1, 0): combined",
                "add_transaction Index(2, 0): created with state=WaitingForDependencies",
                "Queueing transaction: Index(1, 0) onto processor 0",
                "sync_internal: queued 1 transactions (stats={WaitingForDependencies: 1, ReadyToQueue: 1}, "
                "skipped=0, included=2)",
                "Processor 0 accumulated a batch of 1 new transactions: [Index(1, 0)] in batchnum=2",
                "Executing 1 transactions: [FileCommands { operations: [0, 1] }] in batchnum=2",
                "Executing 1 transactions in a batch: [FileCommands { operations: [0, 1] }]",
                "Finished transaction: Index(1, 0) in batchnum=2",
                "Transaction TransactionSubmissionIndex { inner: 1 }/Some(UncombineableCommands { "
                "operations: [2] }) "
                "had all dependencies completed, and is ready to queue",
                "batchnum=2 completed successfully. Marking 1 newly ready transactions ready",
                "Queueing transaction: Index(2, 0) onto processor 0",
                "Processor 0 accumulated a batch of 1 new transactions: [Index(2, 0)] in batchnum=3",
                "Executing 1 transactions: [UncombineableCommands { operations: [2] }] in batchnum=3",
                "Executing 1 transactions in a batch: [UncombineableCommands { operations: [2] }]",
                "Finished transaction: Index(2, 0) in batchnum=3",
                "batchnum=3 completed successfully. Marking 0 newly ready transactions ready",
                // The wake-up given while it ran batch 2 was kept: one more empty pass.
                "Processor 0 waiting for a new transaction",
                "Processor 0 waiting for a new transaction",
            }));
}

TEST_F(TransactionManagerTest, AProcessorStoppedByAPanicShutsDownLikeAFailedBatch) {
  log::LogCapture capture;
  start(1);
  // Operation 0 makes the fake executor panic after recording its batch.
  control_->panicking = {0};
  add("S1");
  add("S1");
  auto flushed = flush();
  drain();
  ASSERT_TRUE(ready(flushed));
  // The processor's panic shuts the manager down, so the flush ends with ShutDown instead of a
  // count.
  EXPECT_EQ(flushed.get(), FlushResult(std::unexpected(queue::FlushError::ShutDown)));
  EXPECT_TRUE(manager_->is_shut_down());
  // The panic's own message, carrying batch number 2, is logged as the reason the processor
  // stopped.
  EXPECT_TRUE(capture.contains("Processor 0 stopped: executor invariant broken in batch 2"));
  EXPECT_TRUE(capture.contains("Transaction processor 0 exited"));
}

// Processors built by hand, so that the test decides which processor gets which transaction.
TEST(TransactionProcessor, AFailedBatchStopsEveryProcessor) {
  log::LogCapture capture;
  boost::asio::io_context context;
  auto control = std::make_shared<ExecutionControl>();
  // Operation 0 makes its batch report failure, and operation 1 holds its batch until release.
  control->failing = {0};
  control->held = {1};
  // The list and the shutdown flag are shared by both processors and the queuer, as in the
  // manager.
  auto list = std::make_shared<PlainMutex<TransactionList<FakeCommands>>>();
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<Processor<FakeExecutor>>> processors;
  for (std::size_t id = 0; id < 2; ++id) {
    processors.push_back(
        std::make_shared<Processor<FakeExecutor>>(FakeExecutor(control, id), list, shutdown));
  }
  using Queuer = OwnedQueueObject<FakeExecutor>;
  const queue::ManualQueueStrategy<Queuer> strategy{Queuer(processors, list)};
  for (std::size_t id = 0; id < 2; ++id) {
    // Each processor's run loop is spawned detached, so it only advances when the context is
    // polled.
    boost::asio::co_spawn(context, Queuer::run(strategy, processors[id], id), boost::asio::detached);
  }
  // The transactions are added straight to the list under its lock. S1 and S2 share no key, so
  // neither depends on the other.
  const Index failing = list->lock()->add_transaction(FakeCommands::parse("S1", 0)).index;
  const Index held = list->lock()->add_transaction(FakeCommands::parse("S2", 1)).index;
  // This first poll lets both run loops reach their wait before any transaction is handed to them.
  context.poll();
  // Processor 1 gets the held transaction first, and its batch stays parked on release.
  processors[1]->queue_transaction(held);
  context.restart();
  context.poll();
  // Processor 0's batch then reports failure, which sets the shared flag and ends processor 0.
  processors[0]->queue_transaction(failing);
  context.restart();
  context.poll();
  EXPECT_TRUE(shutdown->load());
  EXPECT_TRUE(capture.contains("Executor signaled shutdown, shutting down all processors"));
  EXPECT_TRUE(capture.contains("Transaction processor 0 exited"));
  // Processor 1 is still inside its held batch, so it has not yet seen the flag.
  EXPECT_FALSE(capture.contains("Transaction processor 1 exited"));
  // The failed batch was not carried out: it stays Running in the list.
  EXPECT_EQ(list->lock()->transactions().get(failing)->state, State::Running);

  // The busy processor sees the flag at its next pass.
  control->release.notify_one();
  context.restart();
  context.poll();
  EXPECT_TRUE(capture.contains("Processor 1 shutting down in response to shutdown signal"));
  EXPECT_TRUE(capture.contains("Transaction processor 1 exited"));
  // The held batch completed after release, and its transaction is no longer in the list.
  EXPECT_EQ(list->lock()->transactions().get(held), nullptr);
}

}  // namespace
}  // namespace sollan_common::tx
