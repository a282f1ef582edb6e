#pragma once
// The write locks that an operation holds on cached values while it changes them, and the one way to take
// several at once: every lock set is taken in the single `LockId` order, so two operations whose sets
// overlap never wait for each other in a cycle. A key listed twice would wait on itself, so it is refused.
//
// A lock set is built from (name, reference) entries, locked as a whole, and then emptied name by name by
// the operation, which converts each value with the accessor of its kind. The guards keep the values they
// lock alive; release them before dropping the references they were taken through.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel_client/cache/directory/directory_entry_value.h"
#include "ostrel_client/cache/engine/value_rules.h"
#include "ostrel_client/cache/inode_metadata.h"
#include "sollan_common/sync/blocking.h"
#include "sollan_common/types.h"

namespace ostrel_client::locker {

// The key of one lock. Ordered by kind first (every inode before every entry), then by inode id, then by
// the entry name's bytes.
class LockId {
 public:
  struct InodeMetadata {
    sollan_common::types::InodeIdV1 inode;
    auto operator<=>(const InodeMetadata&) const = default;
  };
  struct DirectoryEntry {
    sollan_common::types::InodeIdV1 parent;
    sollan_common::types::DirectoryEntryName name;
    auto operator<=>(const DirectoryEntry&) const = default;
  };

  LockId(InodeMetadata key) : key_(key) {}              // NOLINT(google-explicit-constructor)
  LockId(DirectoryEntry key) : key_(std::move(key)) {}  // NOLINT(google-explicit-constructor)

  const std::variant<InodeMetadata, DirectoryEntry>& key() const noexcept { return key_; }

  friend std::strong_ordering operator<=>(const LockId& a, const LockId& b) = default;
  friend bool operator==(const LockId& a, const LockId& b) = default;

 private:
  std::variant<InodeMetadata, DirectoryEntry> key_;
};

// InodeMetadata(InodeId(0x5)) or DirectoryEntry(InodeId(0x1), DirectoryEntryName("a"))
void debug_fmt(std::string& out, const LockId& id);

// A held write lock on one cached value; it keeps the value's lock object alive until it is released.
template <class V>
class WriteLocked {
 public:
  explicit WriteLocked(cache::engine::ValueHandle<V> value)
      : value_(std::move(value)), guard_(value_->write()) {}

  V& operator*() const noexcept { return *guard_; }
  V* operator->() const noexcept { return &*guard_; }

 private:
  cache::engine::ValueHandle<V> value_;  // declared first, so the guard goes before it
  sollan_common::sync::RwLockWriteGuard<V> guard_;
};

using InodeMetadataGuard = WriteLocked<cache::InodeMetadata>;
using DirectoryEntryGuard = WriteLocked<cache::directory::DirectoryEntryValue>;

// What was taken under one name of a lock set.
class LockValue {
 public:
  // The place of an optional inode that does not exist: nothing is locked.
  struct NoInodeMetadata {};

  LockValue(InodeMetadataGuard guard) : value_(std::move(guard)) {}   // NOLINT(google-explicit-constructor)
  LockValue(DirectoryEntryGuard guard) : value_(std::move(guard)) {}  // NOLINT(google-explicit-constructor)
  LockValue(NoInodeMetadata none) : value_(none) {}                   // NOLINT(google-explicit-constructor)

  // Write-locks the inode's value now, or stands for its absence.
  static LockValue from_optional_metadata(const std::optional<cache::InodeRef>& reference);

  // Each accessor of another kind is a broken invariant: "Invalid lock value".
  InodeMetadataGuard inode_metadata() &&;
  std::optional<InodeMetadataGuard> optional_inode_metadata() &&;
  DirectoryEntryGuard directory_entry() &&;

 private:
  std::variant<InodeMetadataGuard, DirectoryEntryGuard, NoInodeMetadata> value_;
};

// The guards of a locked set, by name.
class LockedValues {
 public:
  // The value taken under `name`; a name not in the set (or taken already) is "Guard not found".
  LockValue take(std::string_view name);

 private:
  friend class LockSet;
  std::vector<std::pair<std::string_view, std::optional<LockValue>>> values_;
};

// The names are the operation's fixed texts (string literals): the set keeps views of them.
class LockSet {
 public:
  LockSet& inode_metadata(std::string_view name, const cache::InodeRef& reference);
  // An absent inode enters without a key and yields `NoInodeMetadata`.
  LockSet& optional_inode_metadata(std::string_view name, const std::optional<cache::InodeRef>& reference);
  LockSet& directory_entry(std::string_view name, const cache::directory::DirectoryEntryRef& reference);

  // Takes every write lock in `LockId` order. A key or a name listed twice is a broken invariant, refused
  // before any lock is taken. The set is empty afterwards.
  LockedValues lock();

 private:
  using Value =
      std::variant<cache::engine::ValueHandle<cache::InodeMetadata>,
                   cache::engine::ValueHandle<cache::directory::DirectoryEntryValue>, std::monostate>;
  struct Entry {
    std::string_view name;
    std::optional<LockId> id;  // none: nothing to lock
    Value value;
  };

  std::vector<Entry> entries_;
};

}  // namespace ostrel_client::locker
