#pragma once
// A transaction processor: one task that takes the transactions queued on it, oldest submission first,
// in batches, has its executor carry each batch out, and then finishes the batch in the shared list,
// telling the queue strategy which transactions completed and which became ready.
//
// Task states: idle (queue empty, waiting for a wake-up) <-> executing a batch -> stopped. It stops when
// it sees the shared shut-down flag, when its executor answers that all processors must stop (it then
// sets the flag), or when a broken invariant stops it (it then sets the flag too). A stopped processor
// starts nothing more; what was queued on it stays queued.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sollan_common/async/notify.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/tx/dependency.h"
#include "sollan_common/tx/executor.h"
#include "sollan_common/tx/plain_mutex.h"
#include "sollan_common/tx/transaction.h"

namespace sollan_common::tx {

// At most this many transactions go into one batch.
inline constexpr std::size_t PROCESSOR_BATCH_LIMIT = 50000;

// One transaction on a processor's queue. A smaller submission index orders as greater, so the queue's
// max-heap gives the oldest submission first; submission indices are unique.
struct QueuedExecutable {
  Index index;
  TransactionSubmissionIndex submission_index;

  friend bool operator<(const QueuedExecutable& a, const QueuedExecutable& b) {
    return a.submission_index > b.submission_index;
  }
};

template <AsyncTransactionExecutor E>
class Processor {
 public:
  using Transaction = typename E::Transaction;
  using List = TransactionList<Transaction>;

  Processor(E executor, std::shared_ptr<PlainMutex<List>> list, std::shared_ptr<std::atomic<bool>> shutdown)
      : list_(std::move(list)), shutdown_(std::move(shutdown)), executor_(std::move(executor)) {}
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Marks a ReadyToQueue transaction Queued, puts it on this processor and wakes the task. A transaction
  // already Queued or Running is not put on again.
  void queue_transaction(Index index) {
    std::optional<TransactionSubmissionIndex> submission_index;
    {
      const auto list = list_->lock();
      submission_index = list->set_transaction_queued(index);
    }
    if (submission_index) {
      const auto queue = queue_.lock();
      queue->push(QueuedExecutable{index, *submission_index});
    }
    notify_.notify_one();
  }

  // The processor task; `id` names it in log lines.
  template <TransactionQueueStrategy S>
  boost::asio::awaitable<void> run(S strategy, std::size_t id) {
    try {
      std::uint64_t batch_number = 0;
      for (;;) {
        if (shutdown_->load(std::memory_order_acquire)) {
          OSTREL_LOG_INFO("sollan_common::tx::processor",
                          "Processor {} shutting down in response to shutdown signal", id);
          co_return;
        }
        ++batch_number;
        std::vector<QueuedExecutable> popped = pop_batch();
        if (popped.empty()) {
          OSTREL_LOG_TRACE("sollan_common::tx::processor", "Processor {} waiting for a new transaction", id);
          co_await async::wait(notify_.notified());
          continue;
        }
        if (!co_await run_batch(strategy, id, batch_number, std::move(popped))) co_return;
      }
    } catch (const Panic& stop) {
      // A processor stopped by a broken invariant strands whatever was queued on it, just as a failed
      // batch does, so it shuts every processor down and fails the waiting flushes the same way.
      OSTREL_LOG_ERROR("sollan_common::tx::processor", "Processor {} stopped: {}", id, stop.what());
      shut_down(strategy);
    }
  }

 private:
  std::vector<QueuedExecutable> pop_batch() {
    std::vector<QueuedExecutable> popped;
    const auto queue = queue_.lock();
    while (!queue->empty() && popped.size() < PROCESSOR_BATCH_LIMIT) {
      popped.push_back(queue->top());
      queue->pop();
    }
    return popped;
  }

  // Carries one batch out; false when the processors must stop.
  template <TransactionQueueStrategy S>
  boost::asio::awaitable<bool> run_batch(const S& strategy, std::size_t id, std::uint64_t batch_number,
                                         std::vector<QueuedExecutable> popped) {
    std::vector<Index> indices;
    indices.reserve(popped.size());
    for (const QueuedExecutable& queued : popped) indices.push_back(queued.index);
    OSTREL_LOG_TRACE("sollan_common::tx::processor",
                     "Processor {} accumulated a batch of {} new transactions: {} in batchnum={}", id,
                     indices.size(), debug::dbg(indices), batch_number);

    std::vector<Transaction> batch;
    batch.reserve(indices.size());
    {
      const auto list = list_->lock();
      for (const Index index : indices) batch.push_back(list->start_transaction(index));
    }
    OSTREL_LOG_TRACE("sollan_common::tx::processor", "Executing {} transactions: {} in batchnum={}",
                     batch.size(), debug::dbg(batch), batch_number);
    OSTREL_LOG_TRACE("sollan_common::tx::processor", "Executing {} transactions in a batch: {}", batch.size(),
                     debug::dbg(batch));

    if (co_await executor_.execute(std::move(batch), batch_number)) {
      // The batch's transactions stay Running in the list: they were not carried out.
      OSTREL_LOG_ERROR("sollan_common::tx::processor",
                       "Executor signaled shutdown, shutting down all processors");
      shut_down(strategy);
      co_return false;
    }

    std::vector<Index> ready;
    for (const Index index : indices) {
      OSTREL_LOG_TRACE("sollan_common::tx::processor", "Finished transaction: {} in batchnum={}",
                       debug::dbg(index), batch_number);
      strategy.mark_transaction_complete(index);
      const auto list = list_->lock();
      const ReadySet newly_ready = list->finish_transaction(index);
      ready.insert(ready.end(), newly_ready.begin(), newly_ready.end());
    }
    OSTREL_LOG_TRACE("sollan_common::tx::processor",
                     "batchnum={} completed successfully. Marking {} newly ready transactions ready",
                     batch_number, ready.size());
    for (const Index index : ready) strategy.mark_transaction_ready(index);
    co_return true;
  }

  template <TransactionQueueStrategy S>
  void shut_down(const S& strategy) {
    shutdown_->store(true, std::memory_order_release);
    strategy.mark_shut_down();
  }

  async::Notify notify_;
  PlainMutex<std::priority_queue<QueuedExecutable>> queue_;
  std::shared_ptr<PlainMutex<List>> list_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  E executor_;
};

}  // namespace sollan_common::tx
