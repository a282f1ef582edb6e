#pragma once
// A claim on one key: the key's entry exists, holds its unit of capacity and is not evicted until an
// insertion of the key consumes the claim or the claim is dropped, so that the insertion never lacks
// room. Reservations of one key do not exclude each other; each counts on the entry.
//
// States: active (made by a reservation) -> consumed (by an insertion or a hit that used it) | returned
// (dropped while active: the count goes back, which locks the engine). A moved-from reservation is
// inactive. Destruction never throws: a poisoned engine or value lock there is logged and the process
// aborts; drop one only when the task holds no lock of the key's value.

#include <memory>
#include <string>
#include <utility>

#include "ostrel_client/cache/engine/entry.h"
#include "ostrel_client/cache/engine/fwd.h"
#include "sollan_common/debug.h"

namespace ostrel_client::cache::engine {

template <class K, class V, class S>
class CacheWriteReservation {
 public:
  CacheWriteReservation(CacheWriteReservation&& other) noexcept = default;
  CacheWriteReservation& operator=(CacheWriteReservation&& other) noexcept {
    if (this != &other) {
      give_back();
      key_ = std::move(other.key_);
      engine_ = std::move(other.engine_);
    }
    return *this;
  }
  CacheWriteReservation(const CacheWriteReservation&) = delete;
  CacheWriteReservation& operator=(const CacheWriteReservation&) = delete;
  ~CacheWriteReservation() { give_back(); }

  const K& key() const noexcept { return key_; }
  bool active() const noexcept { return engine_ != nullptr; }

 private:
  friend class CacheEngine<K, V, S>;
  friend class detail::ReservationAttempt<K, V, S>;

  CacheWriteReservation(K key, std::shared_ptr<detail::EngineState<K, V, S>> engine)
      : key_(std::move(key)), engine_(std::move(engine)) {}

  // For the engine alone, under its mutex, once it has lowered the entry's count itself.
  void consume() noexcept { engine_.reset(); }

  void give_back() noexcept {
    if (auto engine = std::move(engine_)) {
      CacheEngine<K, V, S>::return_reference_on_drop(*engine, key_, ReferenceKind::Reservation);
    }
  }

  K key_;
  std::shared_ptr<detail::EngineState<K, V, S>> engine_;  // null: inactive
};

// CacheWriteReservation { key: ..., active: true }
template <class K, class V, class S>
void debug_fmt(std::string& out, const CacheWriteReservation<K, V, S>& reservation) {
  sollan_common::debug::StructWriter(out, "CacheWriteReservation")
      .field("key", reservation.key())
      .field("active", reservation.active())
      .finish();
}

}  // namespace ostrel_client::cache::engine
