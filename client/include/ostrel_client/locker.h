#pragma once
// The write locks that an operation holds on cached values while it changes them, and the one way to take
// several at once: every lock set is taken in the single `LockId` order, so two operations whose sets
// overlap never wait for each other in a cycle. A key listed twice would wait on itself, so it is refused.
//
// An operation lists each value in a lock set, which hands back a slot typed by the guard the value will
// be held by; it locks the set as a whole, and then takes each guard out through its slot, so that the
// compiler checks every use. The guards keep the values they lock alive; release them before dropping the
// references they were taken through.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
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

// What a lock set took for one of its values.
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

// Where one value of a lock set is held once the set is locked; `Guard` is what `LockedValues::take` hands
// back for it. Only a `LockSet` makes slots.
template <class Guard>
class LockSlot {
 private:
  friend class LockSet;
  friend class LockedValues;
  LockSlot(std::uint64_t set, std::size_t index) : set_(set), index_(index) {}

  std::uint64_t set_;  // the set that made it
  std::size_t index_;  // its place in that set, in the order of listing
};

// The guards of a locked set, by slot.
class LockedValues {
 public:
  // The guard held for `slot`; a slot of another set, or one taken already, is "Guard not found".
  template <class Guard>
  Guard take(const LockSlot<Guard>& slot) {
    LockValue value = take_value(slot.set_, slot.index_);
    if constexpr (std::is_same_v<Guard, InodeMetadataGuard>) {
      return std::move(value).inode_metadata();
    } else if constexpr (std::is_same_v<Guard, std::optional<InodeMetadataGuard>>) {
      return std::move(value).optional_inode_metadata();
    } else {
      static_assert(std::is_same_v<Guard, DirectoryEntryGuard>);
      return std::move(value).directory_entry();
    }
  }

 private:
  friend class LockSet;
  LockValue take_value(std::uint64_t set, std::size_t index);

  std::uint64_t set_ = 0;
  std::vector<std::optional<LockValue>> values_;  // by slot index; none once taken
};

class LockSet {
 public:
  LockSet();
  LockSet(const LockSet&) = delete;  // a copy would make slots that fit both sets
  LockSet& operator=(const LockSet&) = delete;

  LockSlot<InodeMetadataGuard> inode_metadata(const cache::InodeRef& reference);
  // An absent inode enters without a key, and its slot holds no guard.
  LockSlot<std::optional<InodeMetadataGuard>> optional_inode_metadata(const std::optional<cache::InodeRef>& reference);
  LockSlot<DirectoryEntryGuard> directory_entry(const cache::directory::DirectoryEntryRef& reference);

  // Takes every write lock in `LockId` order. A key listed twice is a broken invariant, refused before any
  // lock is taken. The set is empty afterwards, and the slots it makes from then on belong to its next lock.
  LockedValues lock();

 private:
  using Value =
      std::variant<cache::engine::ValueHandle<cache::InodeMetadata>,
                   cache::engine::ValueHandle<cache::directory::DirectoryEntryValue>, std::monostate>;
  struct Entry {
    std::size_t slot;          // its place in the order of listing
    std::optional<LockId> id;  // none: nothing to lock
    Value value;
  };

  std::size_t add(std::optional<LockId> id, Value value);

  std::uint64_t id_;  // tells its slots from those of every other set
  std::vector<Entry> entries_;
};

// The write locks of a change to one name of a directory: the parent's and the child's metadata and the
// entry itself, taken as one lock set.
struct EntryChangeGuards {
  InodeMetadataGuard parent;
  InodeMetadataGuard child;
  DirectoryEntryGuard entry;
};

EntryChangeGuards lock_entry_change(const cache::InodeRef& parent, const cache::InodeRef& child,
                                    const cache::directory::DirectoryEntryRef& entry);

}  // namespace ostrel_client::locker
