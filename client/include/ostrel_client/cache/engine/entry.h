#pragma once
// What the engine keeps per key: the shared value (absent while the key is reserved and not yet filled,
// or after a removal detached it), the counts of live references and reservations, and the handle of the
// key's node on the eviction list while it is listed; and the answer of the value's evictability test
// with the value's count of write holds when it was asked, so that giving a count back reads the value
// again only when a writer may have changed it.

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
  ValueHandle<V> value;  // null: vacant; set through `fill`
  std::uint64_t references = 0;
  std::uint64_t reservations = 0;

  bool is_idle() const noexcept { return references == 0 && reservations == 0; }

  // Puts a new value handle in the slot; what was learnt of the previous one no longer applies.
  void fill(ValueHandle<V> handle) noexcept {
    value = std::move(handle);
    evictable_checked_at_.reset();
  }

  // Idle, and vacant or holding an evictable value. The value is read-locked only for an idle entry: a
  // holder of a count may hold the value's lock while it calls into the engine.
  bool is_evictable() const {
    if (!is_idle()) return false;
    if (!value) return true;
    return static_cast<bool>(value->read()->is_evictable());
  }

  // `is_evictable` for the give-back of a count, the hottest path after a lookup. A value's evictability
  // changes only under its write lock, so while no write hold was granted since the last test its answer
  // stands and the value is not locked again.
  bool is_evictable_on_return() {
    if (!is_idle()) return false;
    if (!value) return true;
    const std::uint64_t writes = value->write_holds();
    if (evictable_checked_at_ != writes) {
      evictable_ = static_cast<bool>(value->read()->is_evictable());
      evictable_checked_at_ = writes;
    }
    return evictable_;
  }

 private:
  std::optional<std::uint64_t> evictable_checked_at_;  // the value's write holds then; none: never tested
  bool evictable_ = false;
};

}  // namespace ostrel_client::cache::engine
