#pragma once
// What tests observe of an engine's data: the counts of each entry, whether it is listed and evictable,
// and the order of the eviction list.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel_client/cache/engine/engine_data.h"

namespace ostrel_client::cache::engine {

// What tests see of one entry.
struct EntryCounts {
  std::uint64_t references = 0;
  std::uint64_t reservations = 0;
  bool has_value = false;
  bool on_lru = false;
  bool evictable = false;  // no counts, and vacant or holding an evictable value

  friend bool operator==(const EntryCounts&, const EntryCounts&) = default;
};

namespace detail {

template <class K, class V, class S>
EntryCounts counts_of(const CacheEngineData<K, V, S>& data, const CacheEngineEntry<V>& entry) {
  return EntryCounts{entry.references, entry.reservations, static_cast<bool>(entry.value),
                     entry.lru_index && data.lru().contains(*entry.lru_index), entry.is_evictable()};
}

// The eviction list, head (next to go) first.
template <class K, class V, class S>
std::vector<K> lru_order(const CacheEngineData<K, V, S>& data) {
  std::vector<K> keys;
  keys.reserve(data.lru().size());
  for (const auto& [index, key] : data.lru()) keys.push_back(key);
  return keys;
}

template <class K, class V, class S>
std::optional<EntryCounts> entry_counts(const CacheEngineData<K, V, S>& data, const K& key) {
  const CacheEngineEntry<V>* entry = data.storage().get(key);
  if (entry == nullptr) return std::nullopt;
  return counts_of(data, *entry);
}

// Every entry with its counts, in no particular order.
template <class K, class V, class S>
std::vector<std::pair<K, EntryCounts>> all_entry_counts(const CacheEngineData<K, V, S>& data) {
  std::vector<std::pair<K, EntryCounts>> all;
  all.reserve(data.storage().len());
  data.storage().for_each(
      [&](const K& key, const CacheEngineEntry<V>& entry) { all.emplace_back(key, counts_of(data, entry)); });
  return all;
}

}  // namespace detail

}  // namespace ostrel_client::cache::engine
