#pragma once
// What the engine keeps per key: the shared value (absent while the key is reserved and not yet filled,
// or after a removal detached it), the counts of live references and reservations, and the handle of the
// key's node on the eviction list while it is listed.

#include <cstdint>
#include <optional>

#include "ostrel_client/cache/engine/value_rules.h"
#include "sollan_common/index_list.h"

namespace ostrel_client::cache::engine {

// The kind of count given back to an entry.
enum class ReferenceKind { Reference, Reservation };

template <class V>
struct CacheEngineEntry {
  std::optional<sollan_common::index_list::Index> lru_index;
  ValueHandle<V> value;  // null: vacant
  std::uint64_t references = 0;
  std::uint64_t reservations = 0;

  bool is_idle() const noexcept { return references == 0 && reservations == 0; }

  // Idle, and vacant or holding an evictable value. The value is read-locked only for an idle entry: a
  // holder of a count may hold the value's lock while it calls into the engine.
  bool is_evictable() const {
    if (!is_idle()) return false;
    if (!value) return true;
    return static_cast<bool>(value->read()->is_evictable());
  }
};

}  // namespace ostrel_client::cache::engine
