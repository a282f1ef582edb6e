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
#include <boost/unordered/unordered_flat_set.hpp>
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
#include "ostrel_client/cache/engine/entry.h"
#include "ostrel_client/cache/engine/fwd.h"
#include "ostrel_client/cache/engine/keyed_hash.h"
#include "ostrel_client/cache/engine/partitioned_storage.h"
#include "ostrel_client/cache/engine/remove_if_result.h"
#include "ostrel_client/cache/engine/try_insert_result.h"
#include "ostrel_client/cache/engine/value_rules.h"
#include "ostrel_client/cache/engine/write_reservation.h"
#include "ostrel_client/err.h"
#include "ostrel_client/filesystem_status.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/wait.h"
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
// The failure of a reservation that needs more new entries than the engine can ever hold.
err::FileError too_many_to_reserve(std::size_t new_entries, std::size_t capacity);
// Stops the task as a failed equality assertion with a message does.
[[noreturn]] void panic_not_equal(std::string_view message, const std::string& left,
                                  const std::string& right);
// The process cannot go on when a reference or reservation cannot be given back from a destructor.
[[noreturn]] void abort_in_destructor(const char* what) noexcept;
}  // namespace detail

// The state behind the engine mutex.
template <class K, class V, class S>
class CacheEngineData {
 public:
  explicit CacheEngineData(std::size_t capacity) : capacity_(capacity) {}

 private:
  friend class CacheEngine<K, V, S>;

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
  using Data = CacheEngineData<K, V, S>;
  using Guard = sollan_common::sync::MutexGuard<Data>;

  // The engine mutex, for `try_insert_internal`. Nothing else of the engine may be called while it is held.
  Guard lock() const { return state_->data.lock(); }

  // ---- Lookups and insertions; none of them waits for room.

  // A reference to the key's value; none when the key is absent or reserved and still vacant. A stale
  // value is returned like any other: callers judge freshness.
  std::optional<Ref> get(const K& key) const {
    ValueHandle<V> value = state_->data.with_lock([&](Data& data) noexcept -> ValueHandle<V> {
      Entry* entry = data.storage_.get_mut(key);
      if (entry == nullptr || !entry->value) return nullptr;
      take_reference(data, *entry);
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
    if (entry->is_idle()) {
      unlist(data, *entry);
      if (evictable) {
        entry->lru_index = data.lru_.push_back(key);
        if (data.space_waiters_ != 0) data.space_available_.notify_waiters();
      }
    }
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

  // `try_insert` for a caller that already holds the engine mutex; the guard is released on return.
  InsertResult try_insert_internal(K key, V value, std::optional<Reservation> reservation,
                                   Guard guard) const {
    return insert_locked(state_, std::move(key), std::move(value), reservation, std::move(guard));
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
    return_reference_locked(*again, key, ReferenceKind::Reference);
    hit->forget();
    V value = produce(producer, none);
    return insert_locked(state_, std::move(key), std::move(value), none, std::move(again));
  }

  // ---- Reservations.

  // One reservation of `key`, waiting for room (see `reserve_many`).
  boost::asio::awaitable<std::expected<Reservation, err::FileError>> reserve_one(K key) const {
    return reserve_one_on(state_, std::move(key));
  }

  // One reservation per key, in key order, all or nothing: under one hold of the engine mutex it evicts
  // what the absent keys need and reserves every key, or it takes nothing, asks for a flush and waits
  // until an entry joins the eviction list. A key listed twice gets two reservations of one entry; a
  // present key never needs room. Fails at once when the absent keys are more than the capacity, and
  // from the wait when the file system is marked FAILED. Cancelling the wait leaves nothing held.
  boost::asio::awaitable<std::expected<std::vector<Reservation>, err::FileError>> reserve_many(
      std::vector<K> keys) const {
    return reserve_many_on(state_, std::move(keys));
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
    return remove_idle_locked(*guard, key);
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
    return RemoveIfResult<V>::removed(remove_idle_locked(*guard, key));
  }

  // ---- Partitions (partitioned storage only).

  // References to every filled entry of the inode's partition, with its version and completeness.
  Partition get_partition(sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S> {
    Partition snapshot;
    Guard guard = lock();
    Data& data = *guard;
    snapshot.partition_ids_issued = data.storage_.partition_ids_issued();
    auto* partition = data.storage_.partition(inode);
    if (partition == nullptr) return snapshot;
    snapshot.partition_id = partition->partition_id;
    snapshot.change_count = partition->change_count;
    snapshot.fully_cached_until = partition->fully_cached_until;
    snapshot.last_prefetch_attempt = partition->last_prefetch_attempt;
    snapshot.entries.reserve(partition->entries.size());
    for (auto& [key, entry] : partition->entries) {
      if (!entry.value) continue;
      take_reference(data, entry);
      snapshot.entries.push_back(Ref(key, entry.value, state_));
    }
    return snapshot;
  }

  // Marks the partition complete until `deadline` (or the later deadline already set) while it still has
  // the snapshot's version; gives the deadline in force, or none when nothing was marked.
  std::optional<Instant> try_mark_partition_complete(sollan_common::types::InodeIdV1 inode, Instant deadline,
                                                     const Partition& snapshot) const requires
      PartitionedStorage<S> {
    Guard guard = lock();
    auto* partition = guard->storage_.partition(inode);
    if (partition == nullptr || partition->change_count != snapshot.change_count) return std::nullopt;
    const std::uint64_t expected_id =
        snapshot.partition_id ? *snapshot.partition_id : snapshot.partition_ids_issued + 1;
    if (partition->partition_id != expected_id) return std::nullopt;
    partition->fully_cached_until = std::max(deadline, partition->fully_cached_until.value_or(deadline));
    return partition->fully_cached_until;
  }

  void mark_partition_incomplete(sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S> {
    Guard guard = lock();
    if (auto* partition = guard->storage_.partition(inode)) partition->fully_cached_until.reset();
  }

  // True while the partition's completeness deadline lies strictly ahead of the engine's clock.
  bool is_partition_fully_cached(sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S> {
    const Instant now = state_->clock->now();
    Guard guard = lock();
    const auto* partition = guard->storage_.partition(inode);
    return partition != nullptr && partition->fully_cached_until && now < *partition->fully_cached_until;
  }

  // Creates no partition.
  void set_last_prefetch_attempt(sollan_common::types::InodeIdV1 inode,
                                 Instant instant) const requires PartitionedStorage<S> {
    Guard guard = lock();
    if (auto* partition = guard->storage_.partition(inode)) partition->last_prefetch_attempt = instant;
  }

  std::optional<Instant> get_last_prefetch_attempt(sollan_common::types::InodeIdV1 inode) const requires
      PartitionedStorage<S> {
    Guard guard = lock();
    const auto* partition = guard->storage_.partition(inode);
    return partition ? partition->last_prefetch_attempt : std::nullopt;
  }

  // Drops the inode's evictable entries and its completeness; entries that are held or pinned stay, and
  // with them the partition's id, change count and last read-ahead.
  void remove_partition(sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S> {
    OSTREL_LOG_TRACE(storage_log_target, "Removing partition {}", sollan_common::debug::dbg(inode));
    std::vector<std::pair<K, Entry>> taken;
    Guard guard = lock();
    taken = guard->storage_.take_evictable(inode);
    for (auto& [key, entry] : taken) unlist(*guard, entry);
  }

  // ---- The engine's clock and what tests observe.

  Instant now() const { return state_->clock->now(); }
  std::size_t capacity() const { return lock()->capacity_; }
  std::size_t entry_count() const { return lock()->storage_.len(); }

  // The eviction list, head (next to go) first.
  std::vector<K> lru_order() const {
    Guard guard = lock();
    std::vector<K> keys;
    keys.reserve(guard->lru_.size());
    for (const auto& [index, key] : guard->lru_) keys.push_back(key);
    return keys;
  }

  std::optional<EntryCounts> entry_counts(const K& key) const {
    Guard guard = lock();
    const Entry* entry = guard->storage_.get(key);
    if (entry == nullptr) return std::nullopt;
    return counts_of(*guard, *entry);
  }

  // Every entry with its counts, in no particular order.
  std::vector<std::pair<K, EntryCounts>> all_entry_counts() const {
    Guard guard = lock();
    std::vector<std::pair<K, EntryCounts>> all;
    all.reserve(guard->storage_.len());
    guard->storage_.for_each(
        [&](const K& key, const Entry& entry) { all.emplace_back(key, counts_of(*guard, entry)); });
    return all;
  }

 private:
  friend class CacheEngineBuilder;
  friend class CacheRef<K, V, S>;
  friend class CacheWriteReservation<K, V, S>;

  using Entry = CacheEngineEntry<V>;
  using State = detail::EngineState<K, V, S>;

  explicit CacheEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static void release(Guard& guard) noexcept { Guard released = std::move(guard); }

  static void unlist(Data& data, Entry& entry) {
    if (!entry.lru_index) return;
    data.lru_.remove(*entry.lru_index);
    entry.lru_index.reset();
  }

  static void take_reference(Data& data, Entry& entry) {
    ++entry.references;
    unlist(data, entry);
  }

  static EntryCounts counts_of(const Data& data, const Entry& entry) {
    return EntryCounts{entry.references, entry.reservations, static_cast<bool>(entry.value),
                       entry.lru_index && data.lru_.contains(*entry.lru_index), entry.is_evictable()};
  }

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

  static void return_reference_locked(Data& data, const K& key, ReferenceKind kind) {
    Entry* entry = data.storage_.get_mut(key);
    if (entry == nullptr) return;  // removals never take an entry that counts are held on
    --(kind == ReferenceKind::Reference ? entry->references : entry->reservations);
    if (entry->is_evictable_on_return()) {
      unlist(data, *entry);
      entry->lru_index = data.lru_.push_back(key);
      if (data.space_waiters_ != 0) data.space_available_.notify_waiters();
    } else {
      unlist(data, *entry);
    }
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
      state.data.with_lock(
          [&](Data& data) noexcept { abort_on_failure([&] { return_reference_locked(data, key, kind); }); });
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
      take_reference(*guard, *entry);
    }
    return Ref(source.key_, source.value_, source.engine_);
  }

  // Takes the list's head out of the storage; none when nothing is listed. The caller drops the entry
  // after it released the mutex.
  static std::optional<Entry> try_evict_one(Data& data) {
    auto head = data.lru_.pop_front();
    if (!head) return std::nullopt;
    return evict_locked(data, head->second);
  }

  static Entry evict_locked(Data& data, const K& key) {
    using sollan_common::debug::dbg;
    OSTREL_LOG_TRACE(log_target, "Evicting entry {} from cache", dbg(key));
    std::optional<Entry> entry = data.storage_.expire(key);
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
  static ValueHandle<V> remove_idle_locked(Data& data, const K& key) {
    OSTREL_LOG_TRACE(log_target, "Removing entry {} from cache", sollan_common::debug::dbg(key));
    std::optional<Entry> removed = data.storage_.remove(key);
    if (!removed) return nullptr;
    unlist(data, *removed);
    return std::move(removed->value);
  }

  // A lookup that may use a reservation of the key: a hit consumes it; a miss leaves it to the caller.
  static std::optional<Ref> lookup_locked(const std::shared_ptr<State>& state, Data& data, const K& key,
                                          std::optional<Reservation>& reservation) {
    using sollan_common::debug::debug;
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
    if (!entry->value) return std::nullopt;
    take_reference(data, *entry);
    if (reservation) {
      --entry->reservations;
      reservation->consume();
      reservation.reset();
    }
    return Ref(key, entry->value, state);
  }

  // The reservation belongs to the caller, who drops it only after the guard is gone.
  static InsertResult insert_locked(const std::shared_ptr<State>& state, K key, V value,
                                    std::optional<Reservation>& reservation, Guard guard_in) {
    using sollan_common::debug::debug;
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
            fmt::format(
                "Attempted to insert key {} into the cache with a reservation, but the entry is vacant",
                debug(key)));
      }
      if (data.storage_.len() >= data.capacity_) {
        evicted = try_evict_one(data);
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
      entry->references = 1;
      ValueHandle<V> handle = entry->value;
      release(guard);
      return InsertResult::inserted(Ref(std::move(key), std::move(handle), state));
    }
    take_reference(data, *entry);
    if (!entry->value) {
      entry->fill(std::make_shared<sollan_common::sync::RwLock<V>>(std::move(value)));
      if (reservation) {
        --entry->reservations;
        reservation->consume();
      }
      ValueHandle<V> handle = entry->value;
      release(guard);
      return InsertResult::inserted(Ref(std::move(key), std::move(handle), state));
    }
    ValueHandle<V> handle = entry->value;
    release(guard);
    Ref reference(key, handle, state);
    bool overwrite;
    {
      auto cached = handle->write();
      overwrite = static_cast<bool>(std::as_const(value).can_overwrite(std::as_const(*cached)));
      if (overwrite) *cached = std::move(value);
    }
    if (reservation) {
      Guard again = state->data.lock();
      return_reference_locked(*again, key, ReferenceKind::Reservation);
      reservation->consume();
    }
    if (overwrite) return InsertResult::replaced(std::move(reference), std::move(handle));
    return InsertResult::overwrite_rejected(std::move(reference), std::move(value));
  }

  // One attempt of `reserve_many`, under the engine mutex.
  struct Attempt {
    std::vector<Reservation> reservations;
    std::optional<sollan_common::async::Notified> wait;  // set: nothing reserved, wait on it
    std::optional<err::FileError> error;
    std::vector<Entry> evicted;  // dropped once the mutex is released
  };

  static void reserve_all_locked(const std::shared_ptr<State>& state, Data& data, const std::vector<K>& keys,
                                 Attempt& attempt) {
    using sollan_common::debug::dbg;
    if (keys.empty()) return;
    // The absent keys, each once, and the list nodes of present keys, which are taken off the list
    // anyway and so are no room to be won.
    std::vector<const K*> absent;
    boost::unordered_flat_set<K, KeyedHash<K>> absent_set;
    const bool use_set = keys.size() > 32;
    std::vector<sollan_common::index_list::Index> own_listed;
    for (const K& key : keys) {
      const Entry* entry = data.storage_.get(key);
      if (entry == nullptr) {
        const bool seen =
            use_set ? !absent_set.insert(key).second
                    : std::any_of(absent.begin(), absent.end(), [&](const K* k) { return *k == key; });
        if (!seen) absent.push_back(&key);
      } else if (entry->lru_index &&
                 std::find(own_listed.begin(), own_listed.end(), *entry->lru_index) == own_listed.end()) {
        own_listed.push_back(*entry->lru_index);
      }
    }
    if (absent.size() > data.capacity_) {
      attempt.error = detail::too_many_to_reserve(absent.size(), data.capacity_);
      return;
    }
    const std::size_t free = data.capacity_ - std::min(data.capacity_, data.storage_.len());
    if (absent.size() > free) {
      const std::size_t shortfall = absent.size() - free;
      OSTREL_LOG_DEBUG(log_target,
                       "[CACHE DEBUG] Cache is full! len={}, capacity={}, on_lru={}. Attempting eviction for "
                       "key={}, value={}",
                       data.storage_.len(), data.capacity_, data.lru_.size(), dbg(*absent.front()), "None");
      if (data.lru_.size() - own_listed.size() < shortfall) {
        fail_to_make_room(data);
        attempt.wait.emplace(data.space_available_.notified());
        ++data.space_waiters_;
        return;
      }
      attempt.evicted.reserve(shortfall);
      for (auto cursor = data.lru_.front(); attempt.evicted.size() < shortfall && cursor;) {
        const auto index = *cursor;
        cursor = data.lru_.next(index);
        if (std::find(own_listed.begin(), own_listed.end(), index) != own_listed.end()) continue;
        K key = std::move(*data.lru_.remove(index));
        attempt.evicted.push_back(evict_locked(data, key));
      }
      OSTREL_LOG_TRACE(log_target, "[CACHE DEBUG] Successfully evicted {} entry(ies), new storage len={}",
                       attempt.evicted.size(), data.storage_.len());
      if (data.storage_.len() + absent.size() > data.capacity_) {
        sollan_common::panic("assertion failed: self.storage.len() < self.capacity");
      }
    }
    // Made inactive first, so that nothing below can throw between a count and its guard.
    attempt.reservations.reserve(keys.size());
    for (const K& key : keys) attempt.reservations.push_back(Reservation(key, nullptr));
    for (Reservation& reservation : attempt.reservations) {
      Entry* entry = data.storage_.entry(reservation.key()).first;
      ++entry->reservations;
      unlist(data, *entry);
      reservation.engine_ = state;
    }
  }

  // Nothing evictable: ask for a flush, and say why at trace level.
  static void fail_to_make_room(Data& data) {
    OSTREL_LOG_DEBUG(log_target,
                     "[CACHE DEBUG] EVICTION FAILED! Still have {} entries, {} on LRU (nothing evictable). "
                     "Waiting for sync/cleanup.",
                     data.storage_.len(), data.lru_.size());
    data.sync_requested_.notify_waiters();
    if (!sollan_common::log::enabled(sollan_common::log::Level::Trace, log_target)) return;
    std::uint32_t reserved = 0, referenced = 0, unevictable = 0, total = 0;
    data.storage_.for_each([&](const K&, const Entry& entry) {
      reserved += entry.reservations != 0;
      referenced += entry.references != 0;
      unevictable += !entry.is_evictable();
      ++total;
    });
    OSTREL_LOG_TRACE(
        log_target,
        "[CACHE DEBUG] Cache is full! len={}, capacity={}, on_lru={}. Eviction failed because of {} "
        "reserved, {} referenced, {} unevictable, {} total",
        data.storage_.len(), data.capacity_, data.lru_.size(), reserved, referenced, unevictable, total);
  }

  static boost::asio::awaitable<std::expected<std::vector<Reservation>, err::FileError>> reserve_many_on(
      std::shared_ptr<State> state, std::vector<K> keys) {
    const auto stop_waiting = [&state] { --state->data.lock()->space_waiters_; };
    bool waited = false;
    for (;;) {
      Attempt attempt;
      {
        Guard guard = state->data.lock();
        if (waited) --guard->space_waiters_;
        reserve_all_locked(state, *guard, keys, attempt);
      }
      if (attempt.error) co_return std::unexpected(std::move(*attempt.error));
      if (!attempt.wait) co_return std::move(attempt.reservations);
      sollan_common::async::Notified failed = state->status.failure_notified();
      if (auto failure = state->status.failure()) {
        stop_waiting();
        co_return std::unexpected(std::move(*failure));
      }
      try {
        co_await sollan_common::async::select(std::move(*attempt.wait), std::move(failed));
      } catch (...) {
        stop_waiting();
        throw;
      }
      waited = true;
    }
  }

  static boost::asio::awaitable<std::expected<Reservation, err::FileError>> reserve_one_on(
      std::shared_ptr<State> state, K key) {
    std::vector<K> keys;
    keys.push_back(std::move(key));
    auto reserved = co_await reserve_many_on(std::move(state), std::move(keys));
    if (!reserved) co_return std::unexpected(std::move(reserved.error()));
    if (reserved->size() != 1) sollan_common::panic("Failed to reserve all keys");
    co_return std::move(reserved->front());
  }

  std::shared_ptr<State> state_;
};

}  // namespace ostrel_client::cache::engine
