#pragma once
// The storage of a cache whose entries stand alone (the inode cache): one hash map from key to entry.
// Eviction and removal are the same plain removal here.

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "ostrel_client/cache/engine/entry.h"
#include "ostrel_client/cache/engine/keyed_hash.h"

namespace ostrel_client::cache::engine {

template <class K, class V>
class HashMapStorage {
 public:
  using key_type = K;
  using value_type = V;
  using Entry = CacheEngineEntry<V>;

  std::size_t len() const noexcept { return map_.size(); }
  bool contains_key(const K& key) const { return map_.contains(key); }

  const Entry* get(const K& key) const {
    const auto found = map_.find(key);
    return found == map_.end() ? nullptr : &found->second;
  }
  Entry* get_mut(const K& key) {
    const auto found = map_.find(key);
    return found == map_.end() ? nullptr : &found->second;
  }
  std::pair<Entry*, bool> entry(const K& key) {
    auto [position, inserted] = map_.try_emplace(key);
    return {&position->second, inserted};
  }

  std::optional<Entry> expire(const K& key) { return take(key); }
  std::optional<Entry> remove(const K& key) { return take(key); }

  // Every (key, entry), in no particular order.
  template <class F>
  void for_each(F&& visit) const {
    for (const auto& [key, entry] : map_) visit(key, entry);
  }

 private:
  std::optional<Entry> take(const K& key) {
    const auto found = map_.find(key);
    if (found == map_.end()) return std::nullopt;
    std::optional<Entry> taken(std::move(found->second));
    map_.erase(found);
    return taken;
  }

  // Open addressing: entries move when the map grows, so no entry pointer outlives one hold of the lock.
  boost::unordered_flat_map<K, Entry, KeyedHash<K>> map_;
};

}  // namespace ostrel_client::cache::engine
