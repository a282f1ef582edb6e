#pragma once
// The outcome of a conditional removal: Removed(the value that left, if the entry held one), NotFound, or
// Kept (the predicate refused, or references or reservations hold the entry).

#include <string>
#include <utility>

#include "ostrel_client/cache/engine/value_rules.h"
#include "sollan_common/debug.h"

namespace ostrel_client::cache::engine {

enum class RemoveIfKind { Removed, NotFound, Kept };

template <class V>
class RemoveIfResult {
 public:
  static RemoveIfResult removed(ValueHandle<V> value) {
    return RemoveIfResult(RemoveIfKind::Removed, std::move(value));
  }
  static RemoveIfResult not_found() { return RemoveIfResult(RemoveIfKind::NotFound, nullptr); }
  static RemoveIfResult kept() { return RemoveIfResult(RemoveIfKind::Kept, nullptr); }

  RemoveIfKind kind() const noexcept { return kind_; }
  // The removed value of Removed (null when the entry was vacant, and for the other outcomes).
  const ValueHandle<V>& value() const noexcept { return value_; }

 private:
  RemoveIfResult(RemoveIfKind kind, ValueHandle<V> value) : kind_(kind), value_(std::move(value)) {}

  RemoveIfKind kind_;
  ValueHandle<V> value_;
};

// Removed(Some(RwLock { .. })), Removed(None), NotFound, Kept
template <class V>
void debug_fmt(std::string& out, const RemoveIfResult<V>& result) {
  switch (result.kind()) {
    case RemoveIfKind::Removed: {
      out.append("Removed(");
      if (result.value()) {
        out.append("Some(");
        sollan_common::debug::append(out, *result.value());
        out.append(")");
      } else {
        out.append("None");
      }
      out.append(")");
      return;
    }
    case RemoveIfKind::NotFound:
      out.append("NotFound");
      return;
    case RemoveIfKind::Kept:
      out.append("Kept");
      return;
  }
}

}  // namespace ostrel_client::cache::engine
