#pragma once
// What the engine asks of a cached value type: whether an offered value may replace the cached one
// (`VersionedValue`) and whether an idle entry may be evicted (`EvictableValue`); and the shared,
// lock-guarded handle in which every cached value lives, so that all references to a key see one value.

#include <concepts>
#include <memory>

#include "sollan_common/sync/blocking.h"

namespace ostrel_client::cache::engine {

// `offered.can_overwrite(cached)`: true lets the offered value replace the cached one. Asked with the
// cached value's write lock held and the engine unlocked.
template <class V>
concept VersionedValue = requires(const V& offered, const V& cached) {
  { offered.can_overwrite(cached) } -> std::convertible_to<bool>;
};

// `value.is_evictable()`: true lets an entry that nobody references or reserves leave the cache. Asked with
// the value's read lock and the engine mutex held.
template <class V>
concept EvictableValue = requires(const V& value) {
  { value.is_evictable() } -> std::convertible_to<bool>;
};

template <class V>
concept CacheValue = VersionedValue<V> && EvictableValue<V> && std::movable<V>;

// Holders read and write a value through its lock; the engine never holds it for them.
template <class V>
using ValueHandle = std::shared_ptr<sollan_common::sync::RwLock<V>>;

}  // namespace ostrel_client::cache::engine
