#pragma once
// A counted reference to one cached value. While one exists its entry is not evicted; holders read and
// write the value through its lock. A copy counts once more (under the engine mutex); a move transfers the
// count; destruction gives it back, which locks the engine.
//
// Drop or copy a reference only when no lock of its value is held by the same task: giving the count back
// may read-lock the value. Destruction never throws: a poisoned engine or value lock there is logged and
// the process aborts.

#include <memory>
#include <string>
#include <utility>

#include "ostrel_client/cache/engine/entry.h"
#include "ostrel_client/cache/engine/fwd.h"
#include "ostrel_client/cache/engine/value_rules.h"
#include "sollan_common/debug.h"

namespace ostrel_client::cache::engine {

template <class K, class V, class S>
class CacheRef {
 public:
  CacheRef(const CacheRef& other) : CacheRef(CacheEngine<K, V, S>::clone_reference(other)) {}
  CacheRef(CacheRef&& other) noexcept = default;
  CacheRef& operator=(const CacheRef& other) {
    if (this != &other) *this = CacheRef(other);
    return *this;
  }
  CacheRef& operator=(CacheRef&& other) noexcept {
    if (this != &other) {
      give_back();
      key_ = std::move(other.key_);
      value_ = std::move(other.value_);
      engine_ = std::move(other.engine_);
    }
    return *this;
  }
  ~CacheRef() { give_back(); }

  const K& key() const noexcept { return key_; }
  // The shared value; it outlives the reference when the holder keeps this handle.
  const ValueHandle<V>& value() const noexcept { return value_; }
  sollan_common::sync::RwLockReadGuard<V> read() const { return value_->read(); }
  sollan_common::sync::RwLockWriteGuard<V> write() const { return value_->write(); }

 private:
  friend class CacheEngine<K, V, S>;

  // Carries one count that the engine has already taken for it.
  CacheRef(K key, ValueHandle<V> value, std::shared_ptr<detail::EngineState<K, V, S>> engine)
      : key_(std::move(key)), value_(std::move(value)), engine_(std::move(engine)) {}

  // For the engine alone, under its mutex: the count was given back there, so the drop returns nothing.
  void forget() noexcept { engine_.reset(); }

  void give_back() noexcept {
    if (auto engine = std::move(engine_)) {
      CacheEngine<K, V, S>::return_reference_on_drop(*engine, key_, ReferenceKind::Reference);
    }
  }

  K key_;
  ValueHandle<V> value_;
  std::shared_ptr<detail::EngineState<K, V, S>> engine_;  // null once moved from or forgotten
};

// CacheRef { key: ..., value: RwLock { data: ... } }
template <class K, class V, class S>
void debug_fmt(std::string& out, const CacheRef<K, V, S>& reference) {
  sollan_common::debug::StructWriter(out, "CacheRef")
      .field("key", reference.key())
      .field("value", *reference.value())
      .finish();
}

}  // namespace ostrel_client::cache::engine
