#pragma once
// The interface between the engine and where its entries live. The engine holds its mutex around every
// call; a storage has no lock of its own. `expire` is the removal of an eviction and `remove` that of an
// entry known to be gone; a storage that groups entries may treat them differently.
//
// `entry(key)` gives the key's entry, adding a vacant one with no counts (counted in `len` at once) when
// the key is absent; the caller fills it in before it lets the mutex go. An entry pointer is good until
// the next call that adds or takes out an entry.

#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>

#include "ostrel_client/cache/engine/entry.h"

namespace ostrel_client::cache::engine {

template <class S>
concept CacheStorage = requires(S& storage, const S& view, const typename S::key_type& key) {
  typename S::key_type;
  typename S::value_type;
  { view.len() } -> std::same_as<std::size_t>;
  { view.contains_key(key) } -> std::same_as<bool>;
  { view.get(key) } -> std::same_as<const CacheEngineEntry<typename S::value_type>*>;
  { storage.get_mut(key) } -> std::same_as<CacheEngineEntry<typename S::value_type>*>;
  { storage.entry(key) } -> std::same_as<std::pair<CacheEngineEntry<typename S::value_type>*, bool>>;
  { storage.expire(key) } -> std::same_as<std::optional<CacheEngineEntry<typename S::value_type>>>;
  { storage.remove(key) } -> std::same_as<std::optional<CacheEngineEntry<typename S::value_type>>>;
  view.for_each([](const typename S::key_type&, const CacheEngineEntry<typename S::value_type>&) {});
};

}  // namespace ostrel_client::cache::engine
