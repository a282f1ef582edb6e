#pragma once
// The ordered record of every submitted, unfinished transaction. For each new transaction it decides
// whether it merges into an earlier one that has not started, or which earlier transactions it must wait
// for on its keys; as transactions finish it reports which waiting ones became ready.
//
// Each key has a chain of elements from `tail` (oldest unfinished) to `head` (newest): transactions that
// hold it Strong, and weak groups standing for a run of consecutive Weak holders.
// Weak group states: WaitingForDependencies (its Strong predecessor is unfinished) -> ReadyToQueue ->
// spent when its last member finishes; a spent group is removed at once, as nothing refers to it any more.
// A group takes members only while it is its key's head. Transaction states: see transaction.h.
// The list is not synchronised: its owner keeps it behind one mutex.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/index_list.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/tx/executor.h"
#include "sollan_common/tx/transaction.h"

namespace sollan_common::tx {

// One element of a key's order standing for consecutive Weak holders of the key.
template <class K>
struct WeakExecutableGroup {
  std::optional<DependencyRelationship<K>> next_transaction;  // the one element waiting for the group
  std::uint64_t waiting_on = 0;                               // 0 or 1: its predecessor is unfinished
  std::optional<std::unordered_set<Index, IndexHash>> members;
  PendingTransactionState state = PendingTransactionState::ReadyToQueue;
};

struct KeyedTransactionState {
  std::optional<TransactionPointer> head;  // the newest element on the key
  std::optional<TransactionPointer> tail;  // the oldest unfinished element on the key
};

using ReadySet = std::unordered_set<Index, IndexHash>;

struct AddTransactionResult {
  enum class Kind : std::uint8_t { Combined, Created };

  Kind kind;
  Index index;  // the transaction that took it in (Combined) or the new one (Created)
  PendingTransactionState state;
};

template <CombineableTransaction T>
class TransactionList {
 public:
  using Key = TransactionKey<T>;
  using Relationship = KeyRelationship<Key>;
  using Pending = PendingExecutable<T>;

  TransactionList() = default;

  // Merges `transaction` into the newest unstarted transaction on exactly the same keys when that one
  // accepts it; otherwise enters it behind the current holders of its keys. Never queues anything.
  AddTransactionResult add_transaction(T transaction) {
    const std::vector<Relationship> relationships = transaction.get_key_relationships();
    RelationshipSet<Key> affected(relationships.begin(), relationships.end());
    if (const std::optional<Index> target = merge_target(relationships, affected)) {
      Pending& existing = entry(*target);
      std::expected<void, T> combined = existing.executable->try_combine(std::move(transaction));
      if (combined) return {AddTransactionResult::Kind::Combined, *target, existing.state};
      transaction = std::move(combined.error());
    }
    return enter(std::move(transaction), std::move(affected));
  }

  // ReadyToQueue -> Queued, giving its submission index; none (with a warning) when it is already
  // Queued or Running.
  std::optional<TransactionSubmissionIndex> set_transaction_queued(Index index) {
    Pending& pending = entry(index);
    switch (pending.state) {
      case PendingTransactionState::ReadyToQueue:
        pending.state = PendingTransactionState::Queued;
        return pending.submission_index;
      case PendingTransactionState::Queued:
      case PendingTransactionState::Running:
        OSTREL_LOG_WARN("sollan_common::tx::dependency",
                        "Transaction {} already in {} state, skipping duplicate queue attempt. Nonce: {}, "
                        "affected_keys: {}",
                        debug::dbg(index), debug::dbg(pending.state), debug::dbg(pending.submission_index),
                        debug::dbg(pending.affected_keys));
        return std::nullopt;
      case PendingTransactionState::WaitingForDependencies:
        break;
    }
    panic(
        "Attempted to queue transaction {} with nonce {} but it was in {} state. Transaction details: "
        "waiting_on={}, affected_keys={}",
        debug::debug(index), debug::debug(pending.submission_index), debug::debug(pending.state),
        pending.waiting_on, debug::debug(pending.affected_keys));
  }

  // Queued -> Running; the transaction's work leaves the list.
  T start_transaction(Index index) {
    Pending& pending = entry(index);
    expect_state(index, pending.state, PendingTransactionState::Queued);
    if (pending.waiting_on != 0)
      panic("started transaction {} still waits on {}", debug::debug(index), pending.waiting_on);
    pending.state = PendingTransactionState::Running;
    if (!pending.executable) panic("Transaction was queued twice and is currently being run.");
    T transaction = std::move(*pending.executable);
    pending.executable.reset();
    return transaction;
  }

  // Removes a Running transaction that has been carried out and returns the transactions that became
  // ReadyToQueue through it.
  ReadySet finish_transaction(Index index) {
    std::optional<Pending> removed = transactions_.remove(index);
    if (!removed) panic("finished transaction {} is not in the list", debug::debug(index));
    Pending& done = *removed;
    expect_state(index, done.state, PendingTransactionState::Running);
    if (done.waiting_on != 0 || done.executable) {
      panic("finished transaction {} still waits on {} or holds its work", debug::debug(index),
            done.waiting_on);
    }

    ReadySet ready;
    std::unordered_map<Key, TransactionPointer, KeyHash<Key>> next_by_key;
    const auto record_next = [&](const Key& key, TransactionPointer next) {
      if (!next_by_key.emplace(key, next).second) {
        panic("two successors of transaction {} on key {}", debug::debug(index), debug::debug(key));
      }
    };
    for (const auto& [pointer, relationship] : done.dependents) {
      complete_dependency(pointer, ready);
      for (const Key& key : relationship.keys) record_next(key, pointer);
    }
    const auto successor = [&](const Key& key) -> std::optional<TransactionPointer> {
      const auto it = next_by_key.find(key);
      return it == next_by_key.end() ? std::nullopt : std::optional(it->second);
    };

    for (const Relationship& relationship : done.affected_keys) {
      const Key& key = relationship.key;
      if (relationship.is_strong()) {
        remove_executed_transaction(key, TransactionPointer::strong(index), successor(key));
        continue;
      }
      const auto state = key_states_.find(key);
      if (state == key_states_.end() || !state->second.tail || state->second.tail->is_strong()) {
        panic("Key state must have a weak tail");
      }
      const Index group_index = state->second.tail->index;
      WeakExecutableGroup<Key>& group = weak_group(group_index);
      expect_state(group_index, group.state, PendingTransactionState::ReadyToQueue);
      if (!group.members || group.members->erase(index) == 0) {
        panic("Attempted to complete a transaction which was not part of this weak group.");
      }
      if (!group.members->empty()) continue;
      group.members.reset();
      if (std::optional<DependencyRelationship<Key>> next =
              std::exchange(group.next_transaction, std::nullopt)) {
        complete_dependency(next->transaction_pointer, ready);
        if (next->keys.size() != 1 || !next->keys.contains(key)) {
          panic("weak group {} is followed on keys {} instead of {}", debug::debug(group_index),
                debug::debug(next->keys), debug::debug(key));
        }
        record_next(key, next->transaction_pointer);
      }
      remove_executed_transaction(key, TransactionPointer::weak(group_index), successor(key));
      weak_groups_.remove(group_index);
    }
    return ready;
  }

  // Adds to `selection` every unfinished transaction that a selected one waits for, directly or through
  // other transactions and weak groups.
  void add_dependencies(std::unordered_set<Index, IndexHash>& selection) const {
    // Dependencies are recorded forwards only (a predecessor lists its dependents), so invert them once.
    std::unordered_map<Index, std::vector<Index>, IndexHash> transaction_predecessors;
    std::unordered_map<Index, std::vector<Index>, IndexHash> group_predecessors;
    std::unordered_map<Index, std::vector<Index>, IndexHash> groups_of_member;
    std::unordered_map<Index, std::vector<Index>, IndexHash> groups_before;
    for (const auto& [index, pending] : transactions_) {
      for (const auto& [pointer, relationship] : pending.dependents) {
        (pointer.is_strong() ? transaction_predecessors : group_predecessors)[pointer.index].push_back(index);
      }
    }
    for (const auto& [group_index, group] : weak_groups_) {
      if (group.members) {
        for (const Index member : *group.members) groups_of_member[member].push_back(group_index);
      }
      if (group.next_transaction && group.next_transaction->transaction_pointer.is_strong()) {
        groups_before[group.next_transaction->transaction_pointer.index].push_back(group_index);
      }
    }

    std::vector<Index> pending_visits(selection.begin(), selection.end());
    const auto visit = [&](Index index) {
      if (selection.insert(index).second) pending_visits.push_back(index);
    };
    const auto lookup = [](const auto& map, Index index) -> const std::vector<Index>* {
      const auto it = map.find(index);
      return it == map.end() ? nullptr : &it->second;
    };
    while (!pending_visits.empty()) {
      const Index index = pending_visits.back();
      pending_visits.pop_back();
      if (const auto* predecessors = lookup(transaction_predecessors, index)) {
        for (const Index predecessor : *predecessors) visit(predecessor);
      }
      // Joining a weak group means waiting for the group's predecessor.
      if (const auto* groups = lookup(groups_of_member, index)) {
        for (const Index group : *groups) {
          if (const auto* predecessors = lookup(group_predecessors, group)) {
            for (const Index predecessor : *predecessors) visit(predecessor);
          }
        }
      }
      // Following a weak group means waiting for all of its members.
      if (const auto* groups = lookup(groups_before, index)) {
        for (const Index group : *groups) {
          for (const Index member : *weak_groups_.get(group)->members) visit(member);
        }
      }
    }
  }

  // The unfinished transactions in creation order.
  const index_list::IndexList<Pending>& transactions() const noexcept { return transactions_; }

  // The order of `key`, or null when no unfinished element holds it.
  const KeyedTransactionState* key_state(const Key& key) const {
    const auto it = key_states_.find(key);
    return it == key_states_.end() ? nullptr : &it->second;
  }

  std::size_t weak_group_count() const noexcept { return weak_groups_.size(); }

 private:
  // The one transaction that a merge may be offered to: the head of every Strong key of the new
  // transaction, on exactly the same relationships, still holding its work.
  std::optional<Index> merge_target(const std::vector<Relationship>& relationships,
                                    const RelationshipSet<Key>& affected) {
    std::optional<Index> target;
    for (const Relationship& relationship : relationships) {
      if (!relationship.is_strong()) continue;
      const auto state = key_states_.find(relationship.key);
      if (state == key_states_.end() || !state->second.head || !state->second.head->is_strong()) {
        return std::nullopt;
      }
      const Index head = state->second.head->index;
      if (entry(head).affected_keys != affected || (target && *target != head)) return std::nullopt;
      target = head;
    }
    if (!target || !entry(*target).executable) return std::nullopt;
    return target;
  }

  AddTransactionResult enter(T transaction, RelationshipSet<Key> affected) {
    const Index index = transactions_.push_back(Pending{
        .executable = std::move(transaction),
        .affected_keys = std::move(affected),
        .dependents = {},
        .submission_index = TransactionSubmissionIndex{next_submission_index_++},
    });
    Pending& pending = entry(index);
    const TransactionPointer self = TransactionPointer::strong(index);
    std::uint64_t total = 0;
    for (const Relationship& relationship : pending.affected_keys) {
      const Key& key = relationship.key;
      KeyedTransactionState& state = key_states_[key];
      if (state.head.has_value() != state.tail.has_value()) {
        panic("key {} has a head without a tail or a tail without a head", debug::debug(key));
      }
      if (relationship.is_strong()) {
        if (state.head) {
          total += add_dependency_relationship(*state.head, self, key) ? 1 : 0;
        } else {
          state.tail = self;
        }
        state.head = self;
        continue;
      }
      if (state.head && !state.head->is_strong()) {
        WeakExecutableGroup<Key>& group = weak_group(state.head->index);
        if (group.members) {
          group.members->insert(index);
          total += group.waiting_on;
          continue;
        }
      }
      const bool has_predecessor = state.head.has_value();
      const TransactionPointer group =
          TransactionPointer::weak(weak_groups_.push_back(WeakExecutableGroup<Key>{
              .next_transaction = std::nullopt,
              .waiting_on = has_predecessor ? 1u : 0u,
              .members = std::unordered_set<Index, IndexHash>{index},
              .state = has_predecessor ? PendingTransactionState::WaitingForDependencies
                                       : PendingTransactionState::ReadyToQueue,
          }));
      if (has_predecessor) {
        if (!add_dependency_relationship(*state.head, group, key)) {
          panic("new weak group on key {} already followed its predecessor", debug::debug(key));
        }
        total += 1;
      } else {
        state.tail = group;
      }
      state.head = group;
    }
    if (total == 0)
      return {AddTransactionResult::Kind::Created, index, PendingTransactionState::ReadyToQueue};
    pending.waiting_on = total;
    pending.state = PendingTransactionState::WaitingForDependencies;
    return {AddTransactionResult::Kind::Created, index, PendingTransactionState::WaitingForDependencies};
  }

  // Records that `next` waits for `previous` on `key`; true when this is a new dependency.
  bool add_dependency_relationship(TransactionPointer previous, TransactionPointer next, const Key& key) {
    if (!previous.is_strong()) {
      WeakExecutableGroup<Key>& group = weak_group(previous.index);
      if (group.next_transaction) panic("Weak group cannot have more than one next transaction.");
      group.next_transaction = DependencyRelationship<Key>{next, KeySet<Key>{key}};
      return true;
    }
    auto [it, inserted] =
        entry(previous.index).dependents.try_emplace(next, DependencyRelationship<Key>{next, KeySet<Key>{}});
    it->second.keys.insert(key);
    return inserted;
  }

  // One dependency of a transaction or weak group finished.
  void complete_dependency(TransactionPointer pointer, ReadySet& ready) {
    if (pointer.is_strong()) {
      if (entry(pointer.index).can_submit_after_dependency_completion()) ready.insert(pointer.index);
      return;
    }
    WeakExecutableGroup<Key>& group = weak_group(pointer.index);
    if (group.state != PendingTransactionState::WaitingForDependencies || group.waiting_on != 1 ||
        !group.members) {
      panic("weak group {} completed a dependency while in {} state with waiting_on={}",
            debug::debug(pointer.index), debug::debug(group.state), group.waiting_on);
    }
    group.waiting_on = 0;
    group.state = PendingTransactionState::ReadyToQueue;
    for (const Index member : *group.members) {
      if (entry(member).can_submit_after_dependency_completion()) ready.insert(member);
    }
  }

  // Advances the order of `key` past an element that is done.
  void remove_executed_transaction(const Key& key, TransactionPointer executed,
                                   std::optional<TransactionPointer> successor) {
    const auto it = key_states_.find(key);
    if (it == key_states_.end()) panic("key {} has no state", debug::debug(key));
    KeyedTransactionState& state = it->second;
    if (state.head == executed) state.head.reset();
    if (state.tail != executed) {
      panic("{} finished on key {} before the older {}", debug::debug(executed), debug::debug(key),
            debug::debug(state.tail));
    }
    state.tail = successor;
    if (state.head && !state.tail) panic("key {} lost its tail", debug::debug(key));
    if (!state.head && !state.tail) key_states_.erase(it);
  }

  Pending& entry(Index index) {
    Pending* pending = transactions_.get(index);
    if (pending == nullptr) panic("transaction {} is not in the list", debug::debug(index));
    return *pending;
  }

  WeakExecutableGroup<Key>& weak_group(Index index) {
    WeakExecutableGroup<Key>* group = weak_groups_.get(index);
    if (group == nullptr) panic("weak group {} is not in the list", debug::debug(index));
    return *group;
  }

  static void expect_state(Index index, PendingTransactionState actual, PendingTransactionState expected) {
    if (actual != expected) {
      panic("{} is in {} state, expected {}", debug::debug(index), debug::debug(actual),
            debug::debug(expected));
    }
  }

  index_list::IndexList<Pending> transactions_;
  index_list::IndexList<WeakExecutableGroup<Key>> weak_groups_;
  std::unordered_map<Key, KeyedTransactionState, KeyHash<Key>> key_states_;
  std::uint64_t next_submission_index_ = 0;
};

}  // namespace sollan_common::tx
