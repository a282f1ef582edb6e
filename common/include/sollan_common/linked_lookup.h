#pragma once
// A map that also keeps its entries in order, oldest at the front and newest at the back, so that it
// serves as a least-recently-used cache: look-up by hash, refresh by relinking to the back, eviction from
// the front, each in constant time. Not synchronised: its owner keeps it under a lock.
//
// Invariant: the map and the list hold the same keys, each once, and each map handle names the list entry
// of its key; a break of it found on the way panics.

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "sollan_common/index_list.h"
#include "sollan_common/panic.h"

namespace sollan_common::linked_lookup {

template <class Key, class Value, class Hash = std::hash<Key>>
class LinkedLookup {
 public:
  LinkedLookup() = default;

  std::size_t len() const noexcept { return list_.size(); }

  // The value stored for `key`; the order is unchanged.
  const Value* get(const Key& key) const {
    if (map_.empty()) return nullptr;
    const auto found = map_.find(key);
    if (found == map_.end()) return nullptr;
    const Entry* entry = list_.get(found->second);
    if (entry == nullptr) panic_missing_from_list();
    return &entry->second;
  }

  // Stores `value` as the newest entry; a present key's old entry is dropped and its value returned.
  std::optional<Value> push_back(const Key& key, Value value) {
    const index_list::Index index = list_.push_back(Entry(key, std::move(value)));
    const auto [found, inserted] = map_.try_emplace(key, index);
    if (inserted) return std::nullopt;
    const index_list::Index old = std::exchange(found->second, index);
    std::optional<Entry> removed = list_.remove(old);
    if (!removed) return std::nullopt;
    return std::move(removed->second);
  }

  // Makes the key's entry the newest; false when the key is absent.
  bool move_to_back(const Key& key) {
    if (map_.empty()) return false;
    const auto found = map_.find(key);
    if (found == map_.end()) return false;
    if (list_.size() < 2) return true;
    const std::optional<index_list::Index> back = list_.back();
    if (!back) panic("List has a length of >1, but no back index.");
    if (*back == found->second) return true;
    if (!list_.move_to_back(found->second)) panic_missing_from_list();
    return true;
  }

  std::optional<Value> remove(const Key& key) {
    const auto found = map_.find(key);
    if (found == map_.end()) return std::nullopt;
    const index_list::Index index = found->second;
    map_.erase(found);
    std::optional<Entry> removed = list_.remove(index);
    if (!removed) panic_missing_from_list();
    return std::move(removed->second);
  }

  // Removes and returns the oldest entry.
  std::optional<std::pair<Key, Value>> pop_front() {
    auto front = list_.pop_front();
    if (!front) return std::nullopt;
    map_.erase(front->second.first);
    return std::move(front->second);
  }

 private:
  using Entry = std::pair<Key, Value>;

  [[noreturn]] static void panic_missing_from_list() { panic("Index present in map, but not in list."); }

  index_list::IndexList<Entry> list_;
  std::unordered_map<Key, index_list::Index, Hash> map_;
};

}  // namespace sollan_common::linked_lookup
