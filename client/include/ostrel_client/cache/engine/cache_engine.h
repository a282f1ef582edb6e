#pragma once
// The one bounded, thread-safe cache under all of the client's caches, generic over key, value and
// storage. It hands out counted references, applies the value type's overwrite rule, grants reservations
// that wait for room, evicts idle evictable entries least recently released first, and asks for a flush
// when it is full of entries it may not evict.
//
// Entry states (counts as in `CacheEngineEntry`):
//   reserved         vacant, reservations > 0                          off the eviction list
//   in use           references or reservations > 0                    off the list
//   idle evictable   no counts; vacant, or its value is evictable      on the list (its tail when listed)
//   idle pinned      no counts; its value is not evictable (dirty)     off the list
// Transitions: a reservation of an absent key creates a reserved entry; an insertion fills it or
// overwrites a value in place; taking a reference or a reservation moves any entry to in use (it leaves
// the list); giving back the last count moves it to idle evictable (listed, `space_available` fired) or
// idle pinned; a pinned entry is listed only when a count taken after its value became evictable is given
// back; eviction takes the list's head out; a removal takes an idle entry out, or detaches the value of an
// entry in use (which stays, vacant, for the holders of its counts).
//
// Invariants: the storage never holds more entries than the capacity (vacant ones count); an entry is on
// the list exactly when it has no counts and is evictable; only listed entries are evicted.
//
// Locks: one checked mutex over the engine's data, one writer-preferring lock per value, always in that
// order. Insertions and validity tests release the mutex before they take a value's lock; the engine
// read-locks a value under its mutex only for an entry that no reference or reservation holds, or with an
// attempt that gives up at once (`try_read_at_once`). So a task that holds a counted reference may hold
// that value's lock while it calls the engine, but it must release the lock before it inserts that key or
// drops the reference or reservation. Producers, predicates and
// validity tests must not call into the same engine.
//
// Waits: `reserve_one` and `reserve_many` wait for room; the wait ends when an entry joins the eviction
// list, or fails when the file system is marked FAILED. `sync_requested` is fired whenever room is wanted
// and nothing can be evicted; both notifications wake only the waiters registered at that moment.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel_client/cache/engine/cache_partition.h"
#include "ostrel_client/cache/engine/cache_ref.h"
#include "ostrel_client/cache/engine/cache_storage.h"
#include "ostrel_client/cache/engine/engine_data.h"
#include "ostrel_client/cache/engine/engine_observers.h"
#include "ostrel_client/cache/engine/entry.h"
#include "ostrel_client/cache/engine/fwd.h"
#include "ostrel_client/cache/engine/partitioned_storage.h"
#include "ostrel_client/cache/engine/remove_if_result.h"
#include "ostrel_client/cache/engine/reservation_attempt.h"
#include "ostrel_client/cache/engine/try_insert_result.h"
#include "ostrel_client/cache/engine/value_rules.h"
#include "ostrel_client/cache/engine/write_reservation.h"
#include "ostrel_client/err.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/sync/blocking.h"

namespace ostrel_client::cache::engine {

namespace detail {
// Stops the task as a failed equality assertion with a message does.
[[noreturn]] void panic_not_equal(std::string_view message, const std::string& left,
                                  const std::string& right);
// The process cannot go on when a reference or reservation cannot be given back from a destructor.
[[noreturn]] void abort_in_destructor(const char* what) noexcept;
}  // namespace detail

class CacheEngineBuilder;

// A handle: copies share one engine, which lives as long as its last handle, reference or reservation.
template <class K, class V, class S>
class CacheEngine {
  static_assert(CacheStorage<S>);
  static_assert(std::same_as<typename S::key_type, K> && std::same_as<typename S::value_type, V>);
  static_assert(CacheValue<V>);

 public:
  using Ref = CacheRef<K, V, S>;
  using Reservation = CacheWriteReservation<K, V, S>;
  using InsertResult = TryInsertResult<K, V, S>;
  using Partition = CachePartition<K, V, S>;

  // ---- Lookups and insertions; none of them waits for room.

  // A reference to the key's value; none when the key is absent or reserved and still vacant. A stale
  // value is returned like any other: callers judge freshness.
  std::optional<Ref> get(const K& key) const {
    ValueHandle<V> value = state_->data.with_lock([&](Data& data) noexcept -> ValueHandle<V> {
      Entry* entry = data.storage_.get_mut(key);
      if (entry == nullptr || !entry->value) return nullptr;
      data.take_reference(*entry);
      return entry->value;
    });
    if (!value) return std::nullopt;
    return Ref(key, std::move(value), state_);
  }

  // For a thread that must never wait: what `read` (giving an optional) makes of the key's value under the
  // value's read lock, with the eviction list left as a reference taken and given back would leave it.
  // None, with nothing changed, when the key is absent or vacant, when `read` gives none, or when the engine
  // mutex or the value's lock cannot be had at once (held, awaited by a writer, or poisoned): the caller
  // then takes its ordinary path, which waits.
  template <class Read>
  std::invoke_result_t<Read, const V&> try_read_at_once(const K& key, Read&& read) const {
    using Result = std::invoke_result_t<Read, const V&>;
    std::optional<Guard> guard = state_->data.try_lock();
    if (!guard) return Result();
    Data& data = **guard;
    Entry* entry = data.storage_.get_mut(key);
    if (entry == nullptr || !entry->value) return Result();
    Result result;
    bool evictable = false;
    {
      auto value = entry->value->try_read();
      if (!value) return Result();
      result = read(std::as_const(**value));
      if (!result) return Result();
      evictable = entry->is_idle() && static_cast<bool>((**value).is_evictable());
    }
    if (entry->is_idle()) data.relist(key, *entry, evictable);
    return result;
  }

  // Stores `value` under `key`. Without a reservation an absent key needs room, made by evicting the
  // list's head when the engine is full (NoSpace, after asking for a flush, when nothing is evictable); a
  // present key needs none. With a reservation (for this very key, whose entry it keeps) room is never
  // tested. A vacant slot is filled; a present value is replaced only when the offered value's
  // `can_overwrite` allows it, decided under the value's write lock with the engine unlocked.
  InsertResult try_insert(K key, V value, std::optional<Reservation> reservation) const {
    return insert_locked(state_, std::move(key), std::move(value), reservation, lock());
  }

  // Found when the key holds a value (a given reservation is then consumed and `producer` is not called);
  // otherwise the producer's value is inserted, with the reservation. The producer runs under the engine
  // mutex.
  template <class Producer>
  InsertResult get_or_try_insert_with(K key, std::optional<Reservation> reservation,
                                      Producer&& producer) const {
    Guard guard = lock();
    std::optional<Ref> hit = lookup_locked(state_, *guard, key, reservation);
    if (hit) {
      release(guard);
      return InsertResult::found(std::move(*hit));
    }
    V value = produce(producer, reservation);
    return insert_locked(state_, std::move(key), std::move(value), reservation, std::move(guard));
  }

  // As `get_or_try_insert_with`, without a validity test.
  template <class Producer>
  InsertResult get_if_valid_or_insert(K key, std::optional<Reservation> reservation,
                                      Producer&& producer) const {
    return get_or_try_insert_with(std::move(key), std::move(reservation), std::forward<Producer>(producer));
  }

  // Found when the key holds a value that `valid` accepts (run under the value's read lock, engine
  // unlocked). A value it refuses meets the producer's value through the overwrite rule; the key is
  // present then, so that insertion needs no room and is never NoSpace.
  template <class Producer, class Valid>
  InsertResult get_if_valid_or_insert(K key, std::optional<Reservation> reservation, Producer&& producer,
                                      Valid&& valid) const {
    Guard guard = lock();
    std::optional<Ref> hit = lookup_locked(state_, *guard, key, reservation);
    if (!hit) {
      V value = produce(producer, reservation);
      return insert_locked(state_, std::move(key), std::move(value), reservation, std::move(guard));
    }
    release(guard);
    bool is_valid;
    {
      auto read = hit->read();
      is_valid = static_cast<bool>(valid(std::as_const(*read)));
    }
    if (is_valid) return InsertResult::found(std::move(*hit));
    std::optional<Reservation> none;
    Guard again = lock();
    again->return_count(key, ReferenceKind::Reference);
    hit->forget();
    V value = produce(producer, none);
    return insert_locked(state_, std::move(key), std::move(value), none, std::move(again));
  }

  // ---- Reservations.

  // One reservation of `key`, waiting for room (see `reserve_many`).
  boost::asio::awaitable<std::expected<Reservation, err::FileError>> reserve_one(K key) const {
    return detail::ReservationAttempt<K, V, S>::reserve_one(state_, std::move(key));
  }

  // One reservation per key, in key order, all or nothing: under one hold of the engine mutex it evicts
  // what the absent keys need and reserves every key, or it takes nothing, asks for a flush and waits
  // until an entry joins the eviction list. A key listed twice gets two reservations of one entry; a
  // present key never needs room. Fails at once when the absent keys are more than the capacity, and
  // from the wait when the file system is marked FAILED. Cancelling the wait leaves nothing held.
  boost::asio::awaitable<std::expected<std::vector<Reservation>, err::FileError>> reserve_many(
      std::vector<K> keys) const {
    return detail::ReservationAttempt<K, V, S>::reserve_many(state_, std::move(keys));
  }

  // Registers at once for the next request for a flush; completes on the first one made after this call.
  sollan_common::async::Notified request_sync_notified() const {
    Guard guard = lock();
    return guard->sync_requested_.notified();
  }

  // ---- Removal. Neither fires `space_available`.

  // Takes the key out and gives its value (null when absent or vacant). An entry that references or
  // reservations hold stays, vacant, for them (they keep the detached value) and is evicted once its
  // last count is back; an idle entry leaves at once, evictable or not.
  ValueHandle<V> remove(const K& key) const {
    Guard guard = lock();
    Entry* entry = guard->storage_.get_mut(key);
    if (entry == nullptr) return nullptr;
    if (!entry->is_idle()) return std::exchange(entry->value, nullptr);
    return guard->remove_idle(key);
  }

  // As `remove` for an idle entry whose value `predicate` accepts (run under the value's read lock and
  // the engine mutex); an entry that references or reservations hold is Kept untouched, its value neither
  // locked nor detached.
  template <class Predicate>
  RemoveIfResult<V> remove_if(const K& key, Predicate&& predicate) const {
    Guard guard = lock();
    Entry* entry = guard->storage_.get_mut(key);
    if (entry == nullptr) return RemoveIfResult<V>::not_found();
    if (!entry->is_idle()) return RemoveIfResult<V>::kept();
    if (entry->value && !static_cast<bool>(predicate(std::as_const(*entry->value->read())))) {
      return RemoveIfResult<V>::kept();
    }
    return RemoveIfResult<V>::removed(guard->remove_idle(key));
  }

  // ---- Partitions (partitioned storage only; defined in cache_engine_partitions.h).

  // References to every filled entry of the inode's partition, with its version and completeness.
  Partition get_partition(sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S>;

  // Marks the partition complete until `deadline` (or the later deadline already set) while it still has
  // the snapshot's version; gives the deadline in force, or none when nothing was marked.
  std::optional<Instant> try_mark_partition_complete(sollan_common::types::InodeIdV1 inode, Instant deadline,
                                                     const Partition& snapshot) const requires PartitionedStorage<S>;

  void mark_partition_incomplete(sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S>;

  // True while the partition's completeness deadline lies strictly ahead of the engine's clock.
  bool is_partition_fully_cached(sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S>;

  // Creates no partition.
  void set_last_prefetch_attempt(sollan_common::types::InodeIdV1 inode,
                                 Instant instant) const requires PartitionedStorage<S>;

  std::optional<Instant> get_last_prefetch_attempt(sollan_common::types::InodeIdV1 inode) const requires
      PartitionedStorage<S>;

  // Drops the inode's evictable entries and its completeness; entries that are held or pinned stay, and
  // with them the partition's id, change count and last read-ahead.
  void remove_partition(sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S>;

  // ---- The engine's clock and what tests observe.

  Instant now() const { return state_->clock->now(); }
  std::size_t capacity() const { return lock()->capacity_; }
  std::size_t entry_count() const { return lock()->storage_.len(); }

  // The eviction list, head (next to go) first.
  std::vector<K> lru_order() const { return detail::lru_order(*lock()); }
  std::optional<EntryCounts> entry_counts(const K& key) const { return detail::entry_counts(*lock(), key); }
  // Every entry with its counts, in no particular order.
  std::vector<std::pair<K, EntryCounts>> all_entry_counts() const { return detail::all_entry_counts(*lock()); }

 private:
  friend class CacheEngineBuilder;
  friend class CacheRef<K, V, S>;
  friend class CacheWriteReservation<K, V, S>;

  using Entry = CacheEngineEntry<V>;
  using State = detail::EngineState<K, V, S>;
  using Data = CacheEngineData<K, V, S>;
  using Guard = sollan_common::sync::MutexGuard<Data>;

  explicit CacheEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Guard lock() const { return state_->data.lock(); }

  static void release(Guard& guard) noexcept { Guard released = std::move(guard); }

  // Calls the producer; when it throws, a reservation is dropped without its count so that its
  // destructor does not wait on the mutex that the unwinding poisons.
  template <class Producer>
  static V produce(Producer& producer, std::optional<Reservation>& reservation) {
    try {
      return producer();
    } catch (...) {
      if (reservation) reservation->consume();
      throw;
    }
  }

  [[noreturn]] static void panic_dropping(std::optional<Reservation>& reservation, std::string message) {
    if (reservation) reservation->consume();
    sollan_common::panic(std::move(message));
  }

  // Gives a count back from a destructor. A failure under the mutex aborts there, before the mutex is let
  // go, so no guard needs to watch for an unwind on this path, the hottest after `get`.
  static void return_reference_on_drop(State& state, const K& key, ReferenceKind kind) noexcept {
    const auto abort_on_failure = [](auto&& give_back) noexcept {
      try {
        give_back();
      } catch (const std::exception& error) {
        detail::abort_in_destructor(error.what());
      } catch (...) {
        detail::abort_in_destructor("unknown exception");
      }
    };
    abort_on_failure([&] {
      state.data.with_lock([&](Data& data) noexcept { abort_on_failure([&] { data.return_count(key, kind); }); });
    });
  }

  static Ref clone_reference(const Ref& source) {
    if (!source.engine_)
      sollan_common::panic("Failed to clone cache ref for key {}", sollan_common::debug::dbg(source.key_));
    {
      Guard guard = source.engine_->data.lock();
      Entry* entry = guard->storage_.get_mut(source.key_);
      if (entry == nullptr) {
        release(guard);
        sollan_common::panic("Failed to clone cache ref for key {}", sollan_common::debug::dbg(source.key_));
      }
      guard->take_reference(*entry);
    }
    return Ref(source.key_, source.value_, source.engine_);
  }

  // ---- The insertion path, defined in cache_engine_insertion.h.

  // A lookup that may use a reservation of the key: a hit consumes it; a miss leaves it to the caller.
  static std::optional<Ref> lookup_locked(const std::shared_ptr<State>& state, Data& data, const K& key,
                                          std::optional<Reservation>& reservation);

  // The reservation belongs to the caller, who drops it only after the guard is gone.
  static InsertResult insert_locked(const std::shared_ptr<State>& state, K key, V value,
                                    std::optional<Reservation>& reservation, Guard guard_in);

  std::shared_ptr<State> state_;
};

}  // namespace ostrel_client::cache::engine

// The members defined out of the class body.
#include "ostrel_client/cache/engine/cache_engine_insertion.h"
#include "ostrel_client/cache/engine/cache_engine_partitions.h"
