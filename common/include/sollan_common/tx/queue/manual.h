#pragma once
// The queue strategy that runs transactions only on demand: a flush selects pending transactions,
// registers its waiter for each, queues the ready ones, and waits; the processors queue a transaction
// that becomes ready later only while some flush waits for it, and count the flush down as they finish.
//
// Strategy states: running -> shut down (the processors stopped for good). On shut-down every registered
// waiter is woken with a failure, and every later flush fails at once.
// Lock order: the waiter map, then (inside the queuer) the list, then one processor's queue.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/sync/blocking.h"
#include "sollan_common/tx/executor.h"
#include "sollan_common/tx/transaction.h"
#include "sollan_common/waiter.h"

namespace sollan_common::tx::queue {

enum class FlushError : std::uint8_t {
  // The processors stopped after a batch failed; the transactions waited for will never run.
  ShutDown,
};

void debug_fmt(std::string& out, FlushError error);

template <TransactionQueuer Q>
class ManualQueueStrategy {
 public:
  using Key = typename Q::Key;

  explicit ManualQueueStrategy(Q queuer)
      : queuer_(std::move(queuer)), waiters_(std::make_shared<sync::Mutex<Waiters>>()) {}

  // Queues a transaction that just became ready, if a flush waits for it.
  void mark_transaction_ready(Index index) const {
    const auto waiters = waiters_->lock();
    if (waiters->by_transaction.contains(index)) queuer_.queue_transaction(index);
  }

  // Counts down the flush that waits for a finished transaction, if any.
  void mark_transaction_complete(Index index) const {
    const auto waiters = waiters_->lock();
    const auto it = waiters->by_transaction.find(index);
    if (it == waiters->by_transaction.end()) return;
    it->second.mark_complete();
    waiters->by_transaction.erase(it);
  }

  // The processors stopped: nothing waited for will finish, so every waiting flush fails now.
  void mark_shut_down() const {
    const auto waiters = waiters_->lock();
    waiters->shut_down = true;
    for (auto& [index, waiter] : waiters->by_transaction) waiter.mark_failed();
    waiters->by_transaction.clear();
  }

  // Runs the unstarted transactions that hold `filter` (when given) and are combinable (when asked),
  // together with every unfinished transaction they wait for, and waits until the ones this flush
  // registered have finished. Gives the number it registered; transactions another flush already waits
  // for are left to that flush.
  boost::asio::awaitable<std::expected<std::size_t, FlushError>> queue_and_wait_for_all_transactions(
      std::optional<KeyRelationship<Key>> filter, bool combineable_only) const {
    std::map<PendingTransactionState, std::uint32_t> stats;
    std::uint64_t skipped = 0;
    std::size_t included = 0;
    std::size_t queued = 0;
    std::optional<SharedAtomicWaiter> waiter;
    {
      const auto waiters = waiters_->lock();
      if (waiters->shut_down) co_return std::unexpected(FlushError::ShutDown);
      const std::vector<std::pair<Index, PendingTransactionState>> transactions =
          queuer_.get_transactions(filter, combineable_only);
      waiter.emplace(transactions.size());
      for (const auto& [index, state] : transactions) {
        ++stats[state];
        if (!waiters->by_transaction.try_emplace(index, *waiter).second) {
          ++skipped;
          continue;
        }
        ++included;
        if (state == PendingTransactionState::ReadyToQueue) {
          queuer_.queue_transaction(index);
          ++queued;
        }
      }
    }
    waiter->batch_mark_complete(skipped);
    if (included == 0) co_return 0;
    OSTREL_LOG_TRACE("sollan_common::tx::queue::manual",
                     "sync_internal: queued {} transactions (stats={}, skipped={}, included={})", queued,
                     debug::dbg(stats), skipped, included);
    if (co_await waiter->wait() == WaitOutcome::Failed) co_return std::unexpected(FlushError::ShutDown);
    co_return included;
  }

 private:
  struct Waiters {
    std::unordered_map<Index, SharedAtomicWaiter, IndexHash> by_transaction;
    bool shut_down = false;
  };

  Q queuer_;
  std::shared_ptr<sync::Mutex<Waiters>> waiters_;
};

}  // namespace sollan_common::tx::queue
