#pragma once
// The contracts between the transaction machinery, the transactions it orders and the executor that
// carries batches of them out. Each is checked at compile time and used through templates; the file
// system's pending commands and its executor are their one real implementation.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sollan_common/debug.h"
#include "sollan_common/tx/transaction.h"

namespace sollan_common::tx {

// A key of the list: hashed and compared in hash maps, copied into every element that holds it, and
// printed in log lines.
template <class K>
concept TransactionKeyType = std::copyable<K> && std::equality_comparable<K> && requires(const K& key) {
  { KeyHash<K>()(key) } -> std::convertible_to<std::size_t>;
} && requires(std::string& out, const K& key) {
  debug::append(out, key);
};

// A transaction the dependency list can order and merge:
// - get_key_relationships(): the same list every time, never Strong and Weak on one key;
// - try_combine(other): absorbs `other` (a value) or refuses and gives it back unchanged as the error;
//   the list offers only transactions with exactly the same relationships;
// - is_combineable(): whether it is of the kind that may be merged (used only to filter a flush);
// - a debug form, printed in trace lines.
template <class T>
concept CombineableTransaction = std::movable<T> && requires(const T& transaction, T& target, T other) {
  typename TransactionKey<T>;
  { transaction.get_key_relationships() } -> std::same_as<std::vector<KeyRelationship<TransactionKey<T>>>>;
  { target.try_combine(std::move(other)) } -> std::same_as<std::expected<void, T>>;
  { transaction.is_combineable() } -> std::same_as<bool>;
} && TransactionKeyType<TransactionKey<T>> && debug::detail::HasDebugFmt<T>;

// Runs one batch (transactions in ascending submission order) for one processor. The answer false means
// every transaction of the batch was carried out; true means the batch failed and every processor must
// stop. Each processor owns its own executor.
template <class E>
concept AsyncTransactionExecutor = CombineableTransaction<typename E::Transaction> &&
    requires(const E& executor, std::vector<typename E::Transaction> batch, std::uint64_t batch_number) {
  { executor.execute(std::move(batch), batch_number) } -> std::same_as<boost::asio::awaitable<bool>>;
};

// Puts transactions on processors and selects the transactions a flush waits for.
// - queue_transaction(index): a ReadyToQueue transaction goes onto a processor, which is woken;
// - get_transactions(filter, combineable_only): the unstarted transactions, in list order, that hold the
//   filter relationship (when given) and are combinable (when asked), with their states.
template <class Q>
concept TransactionQueuer = requires(const Q& queuer, Index index,
                                     std::optional<KeyRelationship<typename Q::Key>> filter, bool only) {
  queuer.queue_transaction(index);
  {
    queuer.get_transactions(filter, only)
    } -> std::same_as<std::vector<std::pair<Index, PendingTransactionState>>>;
};

// What the processors tell the queue strategy: a transaction finished (mark_transaction_complete), one
// became ready because another finished (mark_transaction_ready), the processors stopped for good
// (mark_shut_down). Each processor task holds its own copy; copies share their state.
template <class S>
concept TransactionQueueStrategy = std::copyable<S> && requires(const S& strategy, Index index) {
  strategy.mark_transaction_ready(index);
  strategy.mark_transaction_complete(index);
  strategy.mark_shut_down();
};

}  // namespace sollan_common::tx
