#pragma once
// What the directory entry cache holds per directory and name: the name exists with a child inode
// (Positive), or it is known not to exist (Negative), each with the freshness of inode metadata.
//
// Validity: Clean (until an expiration: an operation's answer lives for the cache's time-to-live, a listing
// for five minutes) -> stale when the expiration passes or `expire_if_clean` runs; Clean -> Dirty(nonce)
// when a local operation records the name; Dirty -> Clean in `mark_clean`. A dirty value is never evicted.

#include <string>
#include <variant>

#include "ostrel_client/cache/engine/builder.h"
#include "ostrel_client/cache/validity.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache::directory {

struct CachedDirectoryEntry {
  sollan_common::types::DirectoryEntryName name;
  sollan_common::types::InodeIdV1 inode_id;
  CacheValidity validity;

  bool operator==(const CachedDirectoryEntry&) const = default;
};

void debug_fmt(std::string& out, const CachedDirectoryEntry& entry);

class DirectoryEntryValue {
 public:
  struct Negative {
    CacheValidity validity;
    bool operator==(const Negative&) const = default;
  };

  static DirectoryEntryValue positive(sollan_common::types::DirectoryEntryName name,
                                      sollan_common::types::InodeIdV1 child, CacheValidity validity) {
    return DirectoryEntryValue(CachedDirectoryEntry{std::move(name), child, validity});
  }
  static DirectoryEntryValue negative(CacheValidity validity) {
    return DirectoryEntryValue(Negative{validity});
  }

  const CachedDirectoryEntry* as_positive() const { return std::get_if<CachedDirectoryEntry>(&value_); }
  const Negative* as_negative() const { return std::get_if<Negative>(&value_); }

  const CacheValidity& validity() const;
  CacheValidity& validity();
  bool is_dirty() const { return validity().is_dirty(); }
  // Dirty and never-expiring values are valid at any instant; a clean one strictly before its expiration.
  bool valid_at(Instant instant) const { return !validity().is_expired_at(instant); }
  // Makes a clean value stale from `now` on: the server contradicted it.
  void expire_if_clean(Instant now);

  // The inode metadata rule on the two validities, whatever the variants.
  bool can_overwrite(const DirectoryEntryValue& cached) const {
    return validity().can_overwrite(cached.validity());
  }
  bool is_evictable() const { return !is_dirty(); }

  bool operator==(const DirectoryEntryValue&) const = default;

 private:
  explicit DirectoryEntryValue(std::variant<CachedDirectoryEntry, Negative> value)
      : value_(std::move(value)) {}

  std::variant<CachedDirectoryEntry, Negative> value_;
};

// Positive(CachedDirectoryEntry { name: .., inode_id: .., validity: .. }) or Negative { validity: .. }
void debug_fmt(std::string& out, const DirectoryEntryValue& value);

using DirectoryEntryKey = InodePartition<sollan_common::types::DirectoryEntryName>;
using DirectoryCacheEngine =
    engine::PartitionedCacheEngine<sollan_common::types::DirectoryEntryName, DirectoryEntryValue>;
using DirectoryEntryRef = DirectoryCacheEngine::Ref;
using DirectoryEntryReservation = DirectoryCacheEngine::Reservation;
using DirectoryEntryInsertResult = DirectoryCacheEngine::InsertResult;

}  // namespace ostrel_client::cache::directory
