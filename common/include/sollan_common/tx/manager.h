#pragma once
// The transaction manager: owns the one dependency list, a fixed set of processors over it with one
// executor each, and the manual queue strategy that flushes. Adding a transaction never runs it; only a
// flush of the strategy queues transactions to the processors.
//
// Manager states: built -> started (processor tasks spawned, once) -> shut down (an executor reported a
// failed batch, or a processor stopped on a broken invariant; for good). Its owner reads the shut-down
// flag and stops adding transactions once it is set.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sollan_common/async/spawn.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/tx/dependency.h"
#include "sollan_common/tx/executor.h"
#include "sollan_common/tx/plain_mutex.h"
#include "sollan_common/tx/processor.h"
#include "sollan_common/tx/queue/manual.h"
#include "sollan_common/tx/transaction.h"

namespace sollan_common::tx {

// The queuer over all processors and the list. Copies share both.
template <AsyncTransactionExecutor E>
class OwnedQueueObject {
 public:
  using Transaction = typename E::Transaction;
  using Key = TransactionKey<Transaction>;
  using List = TransactionList<Transaction>;

  OwnedQueueObject(std::vector<std::shared_ptr<Processor<E>>> processors,
                   std::shared_ptr<PlainMutex<List>> list)
      : processors_(std::move(processors)), list_(std::move(list)) {
    if (processors_.empty()) panic("a transaction queuer needs at least one processor");
  }

  // Puts a ReadyToQueue transaction on a processor chosen uniformly at random.
  void queue_transaction(Index index) const {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::size_t position =
        std::uniform_int_distribution<std::size_t>(0, processors_.size() - 1)(random);
    OSTREL_LOG_TRACE("sollan_common::tx::manager", "Queueing transaction: {} onto processor {}",
                     debug::dbg(index), position);
    processors_[position]->queue_transaction(index);
  }

  // The unstarted transactions, in list order, that hold `filter` exactly (when given) and are
  // combinable (when asked), with their states. A narrowed selection also takes in every unfinished
  // transaction it waits for: nothing else would queue those, and the selection would wait for ever.
  std::vector<std::pair<Index, PendingTransactionState>> get_transactions(
      const std::optional<KeyRelationship<Key>>& filter, bool combineable_only) const {
    const auto list = list_->lock();
    std::unordered_set<Index, IndexHash> selection;
    for (const auto& [index, pending] : list->transactions()) {
      if (!pending.executable) continue;
      if (filter && !pending.affected_keys.contains(*filter)) continue;
      if (combineable_only && !pending.executable->is_combineable()) continue;
      selection.insert(index);
    }
    if (filter || combineable_only) list->add_dependencies(selection);
    std::vector<std::pair<Index, PendingTransactionState>> transactions;
    for (const auto& [index, pending] : list->transactions()) {
      if (pending.executable && selection.contains(index)) transactions.emplace_back(index, pending.state);
    }
    return transactions;
  }

  // The task of processor `id`.
  template <TransactionQueueStrategy S>
  static boost::asio::awaitable<void> run(S strategy, std::shared_ptr<Processor<E>> processor,
                                          std::size_t id) {
    co_await processor->run(std::move(strategy), id);
    OSTREL_LOG_ERROR("sollan_common::tx::manager", "Transaction processor {} exited", id);
  }

 private:
  std::vector<std::shared_ptr<Processor<E>>> processors_;
  std::shared_ptr<PlainMutex<List>> list_;
};

// What `TransactionManager::queue_transaction` answers unless asked for more.
struct OutcomeOnly {
  template <class T>
  AddTransactionResult operator()(const AddTransactionResult& result, const T&) const {
    return result;
  }
};

template <AsyncTransactionExecutor E>
class TransactionManager {
 public:
  using Transaction = typename E::Transaction;
  using List = TransactionList<Transaction>;
  using Queuer = OwnedQueueObject<E>;
  using Strategy = queue::ManualQueueStrategy<Queuer>;

  // One processor per executor, in order; processor ids are their positions.
  explicit TransactionManager(std::vector<E> executors)
      : list_(std::make_shared<PlainMutex<List>>()),
        shutdown_(std::make_shared<std::atomic<bool>>(false)),
        processors_(make_processors(std::move(executors), list_, shutdown_)),
        strategy_(Queuer(processors_, list_)) {}

  // Spawns one task per processor on `executor`. A second call panics.
  void start(const boost::asio::any_io_executor& executor) {
    const auto tasks = tasks_.lock();
    if (!tasks->empty()) panic("TransactionManager::start() called multiple times");
    for (std::size_t id = 0; id < processors_.size(); ++id) {
      tasks->push_back(async::spawn(executor, Queuer::run(strategy_, processors_[id], id)));
    }
  }

  // Adds a transaction to the list (merging it where it can); it runs only when a flush asks for it. The
  // answer is `about(result, holder)`, asked under the list's lock, where `holder` is the pending transaction
  // that now holds the new one's work: only there is it sure that no processor has taken that work since.
  template <class About = OutcomeOnly>
  auto queue_transaction(Transaction transaction, About about = {}) {
    const auto list = list_->lock();
    const AddTransactionResult result = list->add_transaction(std::move(transaction));
    if (result.kind == AddTransactionResult::Kind::Combined) {
      OSTREL_LOG_TRACE("sollan_common::tx::manager", "add_transaction {}: combined",
                       debug::dbg(result.index));
    } else {
      OSTREL_LOG_TRACE("sollan_common::tx::manager", "add_transaction {}: created with state={}",
                       debug::dbg(result.index), debug::dbg(result.state));
    }
    return about(result, *list->transactions().get(result.index)->executable);
  }

  bool is_shut_down() const noexcept { return shutdown_->load(std::memory_order_acquire); }

  // Ends the processor tasks at their next wait. For an owner that goes away: the tasks hold the
  // processors and their executors, which would otherwise outlive it.
  void stop() {
    const auto tasks = tasks_.lock();
    for (const async::JoinHandle<void>& task : *tasks) task.abort();
  }

  const Strategy& strategy() const noexcept { return strategy_; }

 private:
  static std::vector<std::shared_ptr<Processor<E>>> make_processors(
      std::vector<E> executors, const std::shared_ptr<PlainMutex<List>>& list,
      const std::shared_ptr<std::atomic<bool>>& shutdown) {
    std::vector<std::shared_ptr<Processor<E>>> processors;
    for (E& executor : executors) {
      processors.push_back(std::make_shared<Processor<E>>(std::move(executor), list, shutdown));
    }
    return processors;
  }

  std::shared_ptr<PlainMutex<List>> list_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::vector<std::shared_ptr<Processor<E>>> processors_;
  Strategy strategy_;
  PlainMutex<std::vector<async::JoinHandle<void>>> tasks_;  // empty until started; dropping detaches
};

}  // namespace sollan_common::tx
