#pragma once
// The state behind the engine mutex (storage, eviction list, notifications, capacity) and the moves of an
// entry on and off the eviction list, which keep the engine's invariant: an entry is listed exactly when
// it has no counts and is evictable. Every member function runs under the engine mutex.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "ostrel_client/cache/engine/entry.h"
#include "ostrel_client/cache/engine/fwd.h"
#include "ostrel_client/cache/engine/value_rules.h"
#include "ostrel_client/filesystem_status.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/context/metrics.h"
#include "sollan_common/debug.h"
#include "sollan_common/index_list.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/sync/blocking.h"

namespace ostrel_client::cache::engine {

inline constexpr std::string_view log_target = "ostrel_client::cache::engine";

// The clock of an engine: partitions are complete until an instant of it.
using Clock = sollan_common::context::Clock;

template <class K, class V, class S>
class CacheEngineData {
 public:
  using Entry = CacheEngineEntry<V>;

  explicit CacheEngineData(std::size_t capacity) : capacity_(capacity) {}

  const S& storage() const noexcept { return storage_; }
  const sollan_common::index_list::IndexList<K>& lru() const noexcept { return lru_; }

 private:
  friend class CacheEngine<K, V, S>;
  friend class detail::ReservationAttempt<K, V, S>;

  void unlist(Entry& entry) {
    if (!entry.lru_index) return;
    lru_.remove(*entry.lru_index);
    entry.lru_index.reset();
  }

  void take_reference(Entry& entry) {
    ++entry.references;
    unlist(entry);
  }

  // Lists an idle entry that is evictable, or takes it off the list.
  void relist(const K& key, Entry& entry, bool evictable) {
    unlist(entry);
    if (!evictable) return;
    entry.lru_index = lru_.push_back(key);
    if (space_waiters_ != 0) space_available_.notify_waiters();
  }

  void return_count(const K& key, ReferenceKind kind) {
    Entry* entry = storage_.get_mut(key);
    if (entry == nullptr) return;  // removals never take an entry that counts are held on
    --(kind == ReferenceKind::Reference ? entry->references : entry->reservations);
    relist(key, *entry, entry->is_evictable_on_return());
  }

  // Takes the list's head out of the storage; none when nothing is listed. The caller drops the entry
  // after it released the mutex.
  std::optional<Entry> evict_head() {
    auto head = lru_.pop_front();
    if (!head) return std::nullopt;
    return evict(head->second);
  }

  // Takes a listed entry, already off the list, out of the storage.
  Entry evict(const K& key) {
    using sollan_common::debug::dbg;
    OSTREL_LOG_TRACE(log_target, "Evicting entry {} from cache", dbg(key));
    std::optional<Entry> entry = storage_.expire(key);
    if (!entry)
      sollan_common::panic("Key {} is not in the cache and should not be on the eviction list", dbg(key));
    if (entry->value && !static_cast<bool>(entry->value->read()->is_evictable())) {
      sollan_common::panic("Key {} is not evictable and should not be on the eviction list", dbg(key));
    }
    if (entry->references != 0) {
      sollan_common::panic("Key {} has references and should not be on the eviction list", dbg(key));
    }
    if (entry->reservations != 0) {
      sollan_common::panic("Key {} has reservations and should not be on the eviction list", dbg(key));
    }
    entry->lru_index.reset();
    return std::move(*entry);
  }

  // Takes out an idle entry that is there and gives its value, which the caller drops after the mutex.
  ValueHandle<V> remove_idle(const K& key) {
    OSTREL_LOG_TRACE(log_target, "Removing entry {} from cache", sollan_common::debug::dbg(key));
    std::optional<Entry> removed = storage_.remove(key);
    if (!removed) return nullptr;
    unlist(*removed);
    return std::move(removed->value);
  }

  sollan_common::index_list::IndexList<K> lru_;  // oldest release at the head
  S storage_;
  sollan_common::async::Notify sync_requested_;
  sollan_common::async::Notify space_available_;
  std::size_t capacity_;
  // Reservations registered on `space_available_` and not yet back for another attempt: while there are
  // none, an entry joins the list without waking anyone.
  std::size_t space_waiters_ = 0;
};

namespace detail {

template <class K, class V, class S>
struct EngineState {
  EngineState(std::size_t capacity, filesystem_status::FileSystemStatus status,
              std::shared_ptr<const Clock> clock)
      : data(capacity), status(std::move(status)), clock(std::move(clock)) {}

  sollan_common::sync::Mutex<CacheEngineData<K, V, S>> data;
  filesystem_status::FileSystemStatus status;  // a failure ends the waits for room
  std::shared_ptr<const Clock> clock;
};

}  // namespace detail

}  // namespace ostrel_client::cache::engine
