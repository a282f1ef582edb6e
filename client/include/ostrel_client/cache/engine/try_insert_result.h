#pragma once
// The outcome of every insertion into a cache engine. Each reference in it carries one count of its entry.
//
//   Found(ref)                     the key held a value and it was kept; the offered value was not made
//   Inserted(ref)                  stored in a new entry, or in the empty value slot of an existing one
//   Replaced(ref, value handle)    the cached value was overwritten in place; the handle is the reference's
//   NoSpace                        full, no reservation given, nothing evictable; the offered value dropped
//   OverwriteRejected(ref, value)  the overwrite rule kept the cached value; the offered one comes back

#include <optional>
#include <string>
#include <utility>

#include "ostrel_client/cache/engine/cache_ref.h"
#include "sollan_common/debug.h"

namespace ostrel_client::cache::engine {

enum class TryInsertKind { Found, Inserted, Replaced, NoSpace, OverwriteRejected };

template <class K, class V, class S>
class TryInsertResult {
 public:
  using Ref = CacheRef<K, V, S>;

  static TryInsertResult found(Ref reference) {
    return TryInsertResult(TryInsertKind::Found, std::move(reference));
  }
  static TryInsertResult inserted(Ref reference) {
    return TryInsertResult(TryInsertKind::Inserted, std::move(reference));
  }
  static TryInsertResult replaced(Ref reference, ValueHandle<V> value) {
    TryInsertResult result(TryInsertKind::Replaced, std::move(reference));
    result.replaced_ = std::move(value);
    return result;
  }
  static TryInsertResult no_space() { return TryInsertResult(TryInsertKind::NoSpace, std::nullopt); }
  static TryInsertResult overwrite_rejected(Ref reference, V offered) {
    TryInsertResult result(TryInsertKind::OverwriteRejected, std::move(reference));
    result.rejected_.emplace(std::move(offered));
    return result;
  }

  TryInsertKind kind() const noexcept { return kind_; }

  // The reference of every outcome but NoSpace (null for NoSpace, and once taken).
  const Ref* reference() const noexcept { return reference_ ? &*reference_ : nullptr; }
  std::optional<Ref> take_reference() && { return std::move(reference_); }

  // The value handle of Replaced; null for every other outcome.
  const ValueHandle<V>& replaced_value() const noexcept { return replaced_; }
  // The offered value that OverwriteRejected hands back; none for every other outcome.
  std::optional<V>& rejected_value() noexcept { return rejected_; }
  const std::optional<V>& rejected_value() const noexcept { return rejected_; }

 private:
  TryInsertResult(TryInsertKind kind, std::optional<Ref> reference)
      : kind_(kind), reference_(std::move(reference)) {}

  TryInsertKind kind_;
  std::optional<Ref> reference_;
  ValueHandle<V> replaced_;
  std::optional<V> rejected_;
};

// Found(CacheRef { .. }), Inserted(..), Replaced(CacheRef { .. }, RwLock { .. }), NoSpace,
// OverwriteRejected(CacheRef { .. }, <value>)
template <class K, class V, class S>
void debug_fmt(std::string& out, const TryInsertResult<K, V, S>& result) {
  using sollan_common::debug::TupleWriter;
  const auto* reference = result.reference();
  switch (result.kind()) {
    case TryInsertKind::NoSpace:
      out.append("NoSpace");
      return;
    case TryInsertKind::Found:
    case TryInsertKind::Inserted: {
      TupleWriter writer(out, result.kind() == TryInsertKind::Found ? "Found" : "Inserted");
      if (reference) writer.field(*reference);
      writer.finish();
      return;
    }
    case TryInsertKind::Replaced: {
      TupleWriter writer(out, "Replaced");
      if (reference) writer.field(*reference);
      writer.field(*result.replaced_value()).finish();
      return;
    }
    case TryInsertKind::OverwriteRejected: {
      TupleWriter writer(out, "OverwriteRejected");
      if (reference) writer.field(*reference);
      if (const auto& rejected = result.rejected_value()) writer.field(*rejected);
      writer.finish();
      return;
    }
  }
}

}  // namespace ostrel_client::cache::engine
