#pragma once
// Reserving keys all or nothing: one attempt under the engine mutex evicts what the absent keys need and
// reserves every key, or takes nothing, asks for a flush and names what to wait on; between attempts the
// task waits without the mutex until an entry joins the eviction list or the file system fails. What an
// attempt fills is allocated before the mutex is taken and reused by the attempts that follow.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel_client/cache/engine/engine_data.h"
#include "ostrel_client/cache/engine/keyed_hash.h"
#include "ostrel_client/cache/engine/write_reservation.h"
#include "ostrel_client/err.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/index_list.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::engine::detail {

// The failure of a reservation that needs more new entries than the engine can ever hold.
err::FileError too_many_to_reserve(std::size_t new_entries, std::size_t capacity);

// Distinct values in the order first seen. While at most `scan_limit` are expected they are kept in place
// and a scan finds one; beyond that a hash set does, so that an attempt over many keys stays linear in them.
template <class T, class Hash, class Equal = std::equal_to<>>
class FirstSeen {
 public:
  // Room for `count` values, taken before the engine mutex is.
  explicit FirstSeen(std::size_t count) : use_set_(count > scan_limit) {
    if (!use_set_) return;
    values_.reserve(count);
    set_.reserve(count);
  }

  // Keeps what was allocated.
  void clear() noexcept {
    values_.clear();
    set_.clear();
  }

  // True when the value was not seen before.
  bool insert(const T& value) {
    if (use_set_ ? !set_.insert(value).second : scanned(value)) return false;
    values_.push_back(value);
    return true;
  }

  bool contains(const T& value) const { return use_set_ ? set_.contains(value) : scanned(value); }
  std::size_t size() const noexcept { return values_.size(); }
  const T& front() const noexcept { return values_.front(); }

 private:
  static constexpr std::size_t scan_limit = 32;

  bool scanned(const T& value) const {
    return std::any_of(values_.begin(), values_.end(), [&](const T& seen) { return Equal()(seen, value); });
  }

  bool use_set_;
  boost::container::small_vector<T, scan_limit> values_;
  boost::unordered_flat_set<T, Hash, Equal> set_;
};

// Keys of one request seen through pointers into it, compared and hashed by the keys themselves.
template <class K>
struct PointeeHash {
  using is_avalanching = std::true_type;
  KeyedHash<K> hash;
  std::size_t operator()(const K* key) const noexcept { return hash(*key); }
};
struct PointeeEqual {
  template <class K>
  bool operator()(const K* left, const K* right) const {
    return *left == *right;
  }
};

template <class K, class V, class S>
class ReservationAttempt {
 public:
  using Reservation = CacheWriteReservation<K, V, S>;
  using State = EngineState<K, V, S>;

  // One reservation per key, in key order (see `CacheEngine::reserve_many`).
  static boost::asio::awaitable<std::expected<std::vector<Reservation>, err::FileError>> reserve_many(
      std::shared_ptr<State> state, std::vector<K> keys) {
    ReservationAttempt attempt(keys);
    const auto stop_waiting = [&state] { --state->data.lock()->space_waiters_; };
    bool waited = false;
    for (;;) {
      {
        auto guard = state->data.lock();
        if (waited) --guard->space_waiters_;
        attempt.reserve_all_locked(state, *guard, keys);
      }
      attempt.evicted_.clear();  // their values are dropped without the mutex
      if (attempt.error_) co_return std::unexpected(std::move(*attempt.error_));
      if (!attempt.wait_) co_return std::move(attempt.reservations_);
      sollan_common::async::Notified failed = state->status.failure_notified();
      if (auto failure = state->status.failure()) {
        stop_waiting();
        co_return std::unexpected(std::move(*failure));
      }
      try {
        co_await sollan_common::async::select(std::move(*attempt.wait_), std::move(failed));
      } catch (...) {
        stop_waiting();
        throw;
      }
      waited = true;
    }
  }

  static boost::asio::awaitable<std::expected<Reservation, err::FileError>> reserve_one(
      std::shared_ptr<State> state, K key) {
    std::vector<K> keys;
    keys.push_back(std::move(key));
    auto reserved = co_await reserve_many(std::move(state), std::move(keys));
    if (!reserved) co_return std::unexpected(std::move(reserved.error()));
    if (reserved->size() != 1) sollan_common::panic("Failed to reserve all keys");
    co_return std::move(reserved->front());
  }

 private:
  using Data = CacheEngineData<K, V, S>;
  using Entry = CacheEngineEntry<V>;
  using Index = sollan_common::index_list::Index;

  // The reservations are made inactive here, outside the mutex, so that under it a count goes to its guard
  // with nothing between them that can throw. What can throw there comes before a count: the storage's
  // `entry` allocates for an absent key, and a `std::bad_alloc` from it leaves each count already taken with
  // its guard. It poisons the engine mutex all the same, and those guards, dropped as it unwinds, meet the
  // poisoned lock and end the process: running out of memory under the engine mutex is not recovered from.
  explicit ReservationAttempt(const std::vector<K>& keys) : absent_(keys.size()), own_listed_(keys.size()) {
    reservations_.reserve(keys.size());
    for (const K& key : keys) reservations_.push_back(Reservation(key, nullptr));
    evicted_.reserve(keys.size());
  }

  void reserve_all_locked(const std::shared_ptr<State>& state, Data& data, const std::vector<K>& keys) {
    using sollan_common::debug::dbg;
    if (keys.empty()) return;
    absent_.clear();
    own_listed_.clear();
    wait_.reset();
    // The absent keys, each once, and the list nodes of present keys, which are taken off the list
    // anyway and so are no room to be won.
    for (const K& key : keys) {
      const Entry* entry = data.storage_.get(key);
      if (entry == nullptr) {
        absent_.insert(&key);
      } else if (entry->lru_index) {
        own_listed_.insert(*entry->lru_index);
      }
    }
    if (absent_.size() > data.capacity_) {
      error_ = too_many_to_reserve(absent_.size(), data.capacity_);
      return;
    }
    const std::size_t free = data.capacity_ - std::min(data.capacity_, data.storage_.len());
    if (absent_.size() > free) {
      const std::size_t shortfall = absent_.size() - free;
      OSTREL_LOG_DEBUG(log_target,
                       "[CACHE DEBUG] Cache is full! len={}, capacity={}, on_lru={}. Attempting eviction for "
                       "key={}, value={}",
                       data.storage_.len(), data.capacity_, data.lru_.size(), dbg(*absent_.front()), "None");
      if (data.lru_.size() - own_listed_.size() < shortfall) {
        fail_to_make_room(data);
        wait_.emplace(data.space_available_.notified());
        ++data.space_waiters_;
        return;
      }
      for (auto cursor = data.lru_.front(); evicted_.size() < shortfall && cursor;) {
        const Index index = *cursor;
        cursor = data.lru_.next(index);
        if (own_listed_.contains(index)) continue;
        K key = std::move(*data.lru_.remove(index));
        evicted_.push_back(data.evict(key));
      }
      OSTREL_LOG_TRACE(log_target, "[CACHE DEBUG] Successfully evicted {} entry(ies), new storage len={}",
                       evicted_.size(), data.storage_.len());
      if (data.storage_.len() + absent_.size() > data.capacity_) {
        sollan_common::panic("assertion failed: self.storage.len() < self.capacity");
      }
    }
    for (Reservation& reservation : reservations_) {
      Entry* entry = data.storage_.entry(reservation.key()).first;
      ++entry->reservations;
      data.unlist(*entry);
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

  FirstSeen<const K*, PointeeHash<K>, PointeeEqual> absent_;
  FirstSeen<Index, sollan_common::index_list::IndexHash> own_listed_;
  std::vector<Reservation> reservations_;               // inactive until an attempt succeeds
  std::optional<sollan_common::async::Notified> wait_;  // set: nothing reserved, wait on it
  std::optional<err::FileError> error_;
  std::vector<Entry> evicted_;  // dropped once the mutex is released
};

}  // namespace ostrel_client::cache::engine::detail
