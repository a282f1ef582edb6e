/*
 * lookup_locked works on data that its caller has already locked. insert_locked takes over the
 * guard and releases it itself, either before it hands back a Ref or before it waits for a present
 * value's write lock. Either way the found or added entry comes back as a Ref whose count was
 * taken under the mutex. A reservation passed in must name the same key. Its count is moved into
 * the Ref, returned to the engine, or left with the caller when the entry is vacant.
 */
#pragma once
// The engine's insertion path under its mutex: a lookup that may use a reservation of the key, and an
// insertion that fills a vacant entry, makes room for an absent key or meets a present value through the
// overwrite rule with the mutex released. Included at the end of cache_engine.h, which declares both;
// include that header, not this one.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ostrel_client/cache/engine/cache_engine.h"

namespace ostrel_client::cache::engine {

template <class K, class V, class S>
auto CacheEngine<K, V, S>::lookup_locked(const std::shared_ptr<State>& state, Data& data, const K& key,
                                         std::optional<Reservation>& reservation) -> std::optional<Ref> {
  using sollan_common::debug::debug;
  // A reservation for a different key is a caller error: it is consumed, and then the engine
  // panics with both keys formatted.
  if (reservation && !(reservation->key() == key)) {
    const std::string left = debug(reservation->key());
    const std::string right = debug(key);
    reservation->consume();
    detail::panic_not_equal(
        fmt::format("Reservation key does not match key being retrieved: {} != {}", left, right), left,
        right);
  }
  Entry* entry = data.storage_.get_mut(key);
  if (entry == nullptr) {
    if (reservation) {
      panic_dropping(reservation,
                     fmt::format("Caller provided a reservation for key {} but the key is not in the cache",
                                 debug(key)));
    }
    return std::nullopt;
  }
  // A vacant entry counts as a miss. The reservation, if any, is neither consumed nor returned, so
  // the caller still holds its count.
  if (!entry->value) return std::nullopt;
  data.take_reference(*entry);
  // The reservation's count becomes the Ref's: references rose by one above and reservations fall
  // by one here. The optional is emptied so the caller cannot use it again.
  if (reservation) {
    --entry->reservations;
    reservation->consume();
    reservation.reset();
  }
  return Ref(key, entry->value, state);
}

template <class K, class V, class S>
auto CacheEngine<K, V, S>::insert_locked(const std::shared_ptr<State>& state, K key, V value,
                                         std::optional<Reservation>& reservation, Guard guard_in)
    -> InsertResult {
  using sollan_common::debug::debug;
  // This is declared before the guard. Locals are destroyed in reverse order, so the guard unlocks
  // first and any evicted entry is dropped outside the mutex.
  std::optional<Entry> evicted;  // dropped once the mutex is released
  Guard guard = std::move(guard_in);
  Data& data = *guard;
  if (reservation && !(reservation->key() == key)) {
    const std::string left = debug(reservation->key());
    const std::string right = debug(key);
    reservation->consume();
    detail::panic_not_equal("Reservation key does not match key being inserted", left, right);
  }
  Entry* entry = data.storage_.get_mut(key);
  if (entry == nullptr) {
    if (reservation) {
      panic_dropping(
          reservation,
          fmt::format("Attempted to insert key {} into the cache with a reservation, but the entry is vacant",
                      debug(key)));
    }
    // At capacity, one listed entry must be evicted to make room. With capacity 4 and 4 entries,
    // evicting the head leaves 3, and the new key brings it back to 4. If nothing is listed,
    // waiters on sync_requested_ are woken and no_space is returned.
    if (data.storage_.len() >= data.capacity_) {
      evicted = data.evict_head();
      if (!evicted) {
        data.sync_requested_.notify_waiters();
        return InsertResult::no_space();
      }
      if (data.storage_.len() >= data.capacity_) {
        sollan_common::panic("assertion failed: data.storage.len() < data.capacity");
      }
    }
    entry = data.storage_.entry(key).first;
    entry->fill(std::make_shared<sollan_common::sync::RwLock<V>>(std::move(value)));
    // A new entry is not on the eviction list, so the Ref's single count is set directly rather
    // than through take_reference.
    entry->references = 1;
    ValueHandle<V> handle = entry->value;
    release(guard);
    return InsertResult::inserted(Ref(std::move(key), std::move(handle), state));
  }
  // The count is taken while the mutex is still held in both branches below, which keeps the entry
  // off the eviction list while the Ref exists.
  data.take_reference(*entry);
  if (!entry->value) {
    entry->fill(std::make_shared<sollan_common::sync::RwLock<V>>(std::move(value)));
    // The Ref already has its own count, so the reservation's count is simply given back here
    // under the mutex.
    if (reservation) {
      --entry->reservations;
      reservation->consume();
    }
    ValueHandle<V> handle = entry->value;
    release(guard);
    return InsertResult::inserted(Ref(std::move(key), std::move(handle), state));
  }
  // The mutex is released before the value's write lock is awaited, so holders of this value's
  // lock do not hold up the engine.
  ValueHandle<V> handle = entry->value;
  release(guard);
  Ref reference(key, handle, state);
  bool overwrite;
  {
    // The new value decides through can_overwrite whether it may replace the cached one. The write
    // guard ends with this block, before return_count relocks the engine below, because giving a
    // count back may read-lock this value.
    auto cached = handle->write();
    overwrite = static_cast<bool>(std::as_const(value).can_overwrite(std::as_const(*cached)));
    if (overwrite) *cached = std::move(value);
  }
  if (reservation) {
    Guard again = state->data.lock();
    again->return_count(key, ReferenceKind::Reservation);
    reservation->consume();
  }
  if (overwrite) return InsertResult::replaced(std::move(reference), std::move(handle));
  // A rejected value is handed back unchanged, together with the Ref to the value that stays
  // cached.
  return InsertResult::overwrite_rejected(std::move(reference), std::move(value));
}

}  // namespace ostrel_client::cache::engine
