#pragma once
// The contracts between the transaction machinery, the transactions it orders and the executor that
// carries batches of them out. Each is checked at compile time and used through templates; the file
// system's pending commands and its executor are their one real implementation.

#include <concepts>
#include <cstdint>
#include <expected>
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
} && requires(std::string& out, const K& key) { debug::append(out, key); };

// A transaction the dependency list can order and merge:
// - get_key_relationships(): the same list every time, never Strong and Weak on one key;
// - try_combine(other): absorbs `other` (a value) or refuses and gives it back unchanged as the error;
//   the list offers only transactions with exactly the same relationships;
// - is_combineable(): whether it is of the kind that may be merged (used only to filter a flush);
// - a debug form, printed in trace lines.
template <class T>
concept CombineableTransaction =
    std::movable<T> && requires(const T& transaction, T& target, T other) {
      typename TransactionKey<T>;
      { transaction.get_key_relationships() } -> std::same_as<std::vector<KeyRelationship<TransactionKey<T>>>>;
      { target.try_combine(std::move(other)) } -> std::same_as<std::expected<void, T>>;
      { transaction.is_combineable() } -> std::same_as<bool>;
    } && TransactionKeyType<TransactionKey<T>> && debug::detail::HasDebugFmt<T>;

// Runs one batch (transactions in ascending submission order) for one processor. The answer false means
// every transaction of the batch was carried out; true means the batch failed and every processor must
// stop. Each processor owns its own executor.
template <class E>
concept AsyncTransactionExecutor =
    CombineableTransaction<typename E::Transaction> &&
    requires(const E& executor, std::vector<typename E::Transaction> batch, std::uint64_t batch_number) {
      { executor.execute(std::move(batch), batch_number) } -> std::same_as<boost::asio::awaitable<bool>>;
    };

}  // namespace sollan_common::tx
