#pragma once
// The vocabulary of a pending transaction in the dependency list: the keys a transaction declares
// (Strong: exclusive, Weak: shared with neighbouring Weak holders), its state, its place in submission
// order, the pointers that link transactions and weak groups into each key's order, and the list entry.
//
// Transaction states: WaitingForDependencies -> ReadyToQueue (its last unfinished predecessor finished)
// -> Queued (a flush put it on a processor) -> Running (its processor took the work out) -> removed when
// it finishes. A transaction created without unfinished predecessors starts in ReadyToQueue. The work
// (`executable`) is present in every state but Running.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/index_list.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace sollan_common::tx {

using index_list::Index;
using index_list::IndexHash;

// Hashes a key of the list. Keys are pairs (an inode and an optional entry name), for which the standard
// library has no hash; every other key type uses std::hash.
template <class K>
struct KeyHash : std::hash<K> {};

template <class A, class B>
struct KeyHash<std::pair<A, B>> {
  std::size_t operator()(const std::pair<A, B>& key) const noexcept {
    const std::size_t first = KeyHash<A>()(key.first);
    return first ^ (KeyHash<B>()(key.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
  }
};

template <class K>
using KeySet = std::unordered_set<K, KeyHash<K>>;

enum class RelationshipKind : std::uint8_t { Strong = 0, Weak = 1 };

// What a transaction does with one key: Strong runs alone on it, Weak may run together with the Weak
// holders that directly precede or follow it.
template <class K>
struct KeyRelationship {
  using key_type = K;

  RelationshipKind kind;
  K key;

  bool is_strong() const noexcept { return kind == RelationshipKind::Strong; }
  friend bool operator==(const KeyRelationship&, const KeyRelationship&) = default;
};

template <class K>
KeyRelationship<K> strong(K key) {
  return {RelationshipKind::Strong, std::move(key)};
}
template <class K>
KeyRelationship<K> weak(K key) {
  return {RelationshipKind::Weak, std::move(key)};
}

// Strong((InodeId(0x5), None))
template <class K>
void debug_fmt(std::string& out, const KeyRelationship<K>& relationship) {
  debug::TupleWriter(out, relationship.is_strong() ? "Strong" : "Weak").field(relationship.key).finish();
}

template <class K>
struct KeyHash<KeyRelationship<K>> {
  std::size_t operator()(const KeyRelationship<K>& relationship) const noexcept {
    return KeyHash<K>()(relationship.key) * 31 + static_cast<std::size_t>(relationship.kind);
  }
};

template <class K>
using RelationshipSet = KeySet<KeyRelationship<K>>;

enum class PendingTransactionState : std::uint8_t {
  WaitingForDependencies = 0,
  ReadyToQueue = 1,
  Queued = 2,
  Running = 3,
};

void debug_fmt(std::string& out, PendingTransactionState state);

// A transaction's place in submission order; log lines call it the nonce.
struct TransactionSubmissionIndex {
  std::uint64_t inner;

  friend bool operator==(const TransactionSubmissionIndex&, const TransactionSubmissionIndex&) = default;
  friend auto operator<=>(const TransactionSubmissionIndex&, const TransactionSubmissionIndex&) = default;
};

// TransactionSubmissionIndex { inner: 7 }
void debug_fmt(std::string& out, const TransactionSubmissionIndex& index);

// One element of a key's order: a transaction (Strong) or a weak group (Weak), each named by its handle
// in its own index-stable list.
struct TransactionPointer {
  RelationshipKind kind;
  Index index;

  static TransactionPointer strong(Index index) { return {RelationshipKind::Strong, index}; }
  static TransactionPointer weak(Index index) { return {RelationshipKind::Weak, index}; }
  bool is_strong() const noexcept { return kind == RelationshipKind::Strong; }
  friend bool operator==(const TransactionPointer&, const TransactionPointer&) = default;
};

void debug_fmt(std::string& out, const TransactionPointer& pointer);

struct TransactionPointerHash {
  std::size_t operator()(const TransactionPointer& pointer) const noexcept {
    return IndexHash()(pointer.index) * 31 + static_cast<std::size_t>(pointer.kind);
  }
};

// A transaction or weak group that waits for some element, with the keys on which it waits.
template <class K>
struct DependencyRelationship {
  TransactionPointer transaction_pointer;
  KeySet<K> keys;
};

// The key type of a transaction, named by the relationships it declares.
template <class T>
using TransactionKey =
    typename decltype(std::declval<const T&>().get_key_relationships())::value_type::key_type;

// One entry of the transaction list.
template <class T>
struct PendingExecutable {
  using Key = TransactionKey<T>;

  std::optional<T> executable;  // taken out when the transaction starts running
  RelationshipSet<Key> affected_keys;
  std::unordered_map<TransactionPointer, DependencyRelationship<Key>, TransactionPointerHash> dependents;
  TransactionSubmissionIndex submission_index;
  std::uint64_t waiting_on = 0;  // distinct unfinished predecessors
  PendingTransactionState state = PendingTransactionState::ReadyToQueue;

  // Counts one finished dependency down; true when that was the last one.
  bool can_submit_after_dependency_completion() {
    if (state != PendingTransactionState::WaitingForDependencies || waiting_on == 0) {
      panic("transaction {} completed a dependency while in {} state with waiting_on={}",
            debug::dbg(submission_index), debug::dbg(state), waiting_on);
    }
    if (--waiting_on > 0) return false;
    state = PendingTransactionState::ReadyToQueue;
    OSTREL_LOG_TRACE("sollan_common::tx::transaction",
                     "Transaction {}/{} had all dependencies completed, and is ready to queue",
                     debug::dbg(submission_index), debug::dbg(executable));
    return true;
  }
};

}  // namespace sollan_common::tx
