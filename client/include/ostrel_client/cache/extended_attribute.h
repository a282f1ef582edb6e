#pragma once
// What the extended-attribute cache holds per inode and attribute name: the value, or the knowledge that
// the attribute does not exist. A server answer is trusted until the cache's time-to-live has passed, so an
// attribute set elsewhere becomes visible; a local set or removal is held, pinned, until its commit.
//
// Status: Clean (until `expiration`) -> Dirty(nonce) when a set or removal is recorded; Dirty -> Clean,
// with a new expiration, when a commit with a nonce at least the entry's is marked clean.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_client/cache/engine/builder.h"
#include "ostrel_client/cache/validity.h"
#include "ostrel_client/vfs.h"

namespace ostrel_client::cache {

struct ExtendedAttributeName {
  vfs::Bytes bytes;

  ExtendedAttributeName() = default;
  explicit ExtendedAttributeName(vfs::Bytes name) : bytes(std::move(name)) {}
  explicit ExtendedAttributeName(std::string_view name) : bytes(name.begin(), name.end()) {}

  friend bool operator==(const ExtendedAttributeName&, const ExtendedAttributeName&) = default;
};

// ExtendedAttributeName([117, 46, 107])
void debug_fmt(std::string& out, const ExtendedAttributeName& name);

}  // namespace ostrel_client::cache

template <>
struct std::hash<ostrel_client::cache::ExtendedAttributeName> {
  std::size_t operator()(const ostrel_client::cache::ExtendedAttributeName& name) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(name.bytes.data()), name.bytes.size()));
  }
};

namespace ostrel_client::cache {

struct ExtendedAttributeEntry {
  vfs::Bytes key;
  std::optional<vfs::Bytes> value;  // none: the attribute does not exist
  CacheStatus status = CacheStatus::clean();
  // Until when a Clean entry may answer; a Dirty one answers until it is marked clean.
  Instant expiration{};

  // A server answer, or a committed change, trusted until `expiration`.
  static ExtendedAttributeEntry clean(vfs::Bytes key, std::optional<vfs::Bytes> value, Instant expiration) {
    return ExtendedAttributeEntry{std::move(key), std::move(value), CacheStatus::clean(), expiration};
  }
  // A set (a value) or a removal (none) recorded by the request `nonce` and not yet committed.
  static ExtendedAttributeEntry dirty(vfs::Bytes key, std::optional<vfs::Bytes> value,
                                      vfs::RequestNonce nonce) {
    return ExtendedAttributeEntry{std::move(key), std::move(value), CacheStatus::dirty(nonce), Instant{}};
  }

  bool valid_at(Instant now) const { return status.is_dirty() || now < expiration; }

  // Over a clean entry anything goes; over a local change only a change at least as new.
  bool can_overwrite(const ExtendedAttributeEntry& cached) const {
    if (!cached.status.is_dirty()) return true;
    return status.is_dirty() && cached.status.get_dirty_nonce() <= status.get_dirty_nonce();
  }
  bool is_evictable() const { return !status.is_dirty(); }

  // After the commit of the request `nonce`: clean until `clean_until` unless a later change is pending.
  void mark_clean(vfs::RequestNonce nonce, Instant clean_until);
};

void debug_fmt(std::string& out, const ExtendedAttributeEntry& entry);

using ExtendedAttributeKey = InodePartition<ExtendedAttributeName>;
using ExtendedAttributeCacheEngine =
    engine::PartitionedCacheEngine<ExtendedAttributeName, ExtendedAttributeEntry>;
using ExtendedAttributeRef = ExtendedAttributeCacheEngine::Ref;
using ExtendedAttributeReservation = ExtendedAttributeCacheEngine::Reservation;

}  // namespace ostrel_client::cache
