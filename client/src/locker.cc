/*
 * Gathers the locks an operation needs into a LockSet, then takes them all at once in sorted
 * LockId order, so sets sharing items never wait on each other in a cycle. Each add returns a slot
 * tagged with the set's id. lock sorts the entries, panics on a duplicate key, write-locks each
 * value and returns LockedValues, from which each slot's guard is taken once. lock_entry_change is
 * the three-lock case for a parent, child and directory entry.
 */
#include "ostrel_client/locker.h"

#include <algorithm>
#include <atomic>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::locker {

namespace {

// Only distinct values matter, so nothing is ordered by it.
std::uint64_t next_set_id() {
  static std::atomic<std::uint64_t> last{0};
  // fetch_add returns the old value, so the first id handed out is 1.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The value is untouched, so its lock is released before the task stops rather than poisoned.
template <class Variant>
[[noreturn]] void invalid_lock_value(Variant& value) {
  value.template emplace<LockValue::NoInodeMetadata>();
  sollan_common::panic("Invalid lock value");
}

}  // namespace

void debug_fmt(std::string& out, const LockId& id) {
  using sollan_common::debug::TupleWriter;
  if (const auto* inode = std::get_if<LockId::InodeMetadata>(&id.key())) {
    TupleWriter(out, "InodeMetadata").field(inode->inode).finish();
    return;
  }
  const auto& entry = std::get<LockId::DirectoryEntry>(id.key());
  TupleWriter(out, "DirectoryEntry").field(entry.parent).field(entry.name).finish();
}

LockValue LockValue::from_optional_metadata(const std::optional<cache::InodeRef>& reference) {
  if (!reference) return NoInodeMetadata{};
  return InodeMetadataGuard(reference->value());
}

InodeMetadataGuard LockValue::inode_metadata() && {
  auto* guard = std::get_if<InodeMetadataGuard>(&value_);
  if (guard == nullptr) invalid_lock_value(value_);
  return std::move(*guard);
}

std::optional<InodeMetadataGuard> LockValue::optional_inode_metadata() && {
  if (std::holds_alternative<NoInodeMetadata>(value_)) return std::nullopt;
  // Any value other than NoInodeMetadata must be an inode guard, or inode_metadata panics.
  return std::move(*this).inode_metadata();
}

DirectoryEntryGuard LockValue::directory_entry() && {
  auto* guard = std::get_if<DirectoryEntryGuard>(&value_);
  if (guard == nullptr) invalid_lock_value(value_);
  return std::move(*guard);
}

LockValue LockedValues::take_value(std::uint64_t set, std::size_t index) {
  // A slot from a different lock round, an index out of range, or a slot already taken all panic.
  if (set != set_ || index >= values_.size() || !values_[index]) sollan_common::panic("Guard not found");
  LockValue taken = std::move(*values_[index]);
  // The slot is emptied so a second take of it panics instead of yielding a moved-from value.
  values_[index].reset();
  return taken;
}

LockSet::LockSet() : id_(next_set_id()) {}

std::size_t LockSet::add(std::optional<LockId> id, Value value) {
  const std::size_t slot = entries_.size();
  // The slot is the insertion index. It is stored in the entry because lock reorders entries_
  // before filling values.
  entries_.push_back(Entry{slot, std::move(id), std::move(value)});
  return slot;
}

LockSlot<InodeMetadataGuard> LockSet::inode_metadata(const cache::InodeRef& reference) {
  return {id_, add(LockId::InodeMetadata{reference.key()}, reference.value())};
}

LockSlot<std::optional<InodeMetadataGuard>> LockSet::optional_inode_metadata(
    const std::optional<cache::InodeRef>& reference) {
  // A missing reference still takes a slot, holding monostate and no key, so the numbering of
  // later slots is unchanged.
  if (!reference) return {id_, add(std::nullopt, std::monostate{})};
  return {id_, add(LockId::InodeMetadata{reference->key()}, reference->value())};
}

LockSlot<DirectoryEntryGuard> LockSet::directory_entry(const cache::directory::DirectoryEntryRef& reference) {
  return {id_, add(LockId::DirectoryEntry{reference.key().inode_id, reference.key().key}, reference.value())};
}

LockedValues LockSet::lock() {
  // Keyless entries sort first; they take no lock, so where they stand does not matter.
  std::ranges::sort(entries_, [](const Entry& a, const Entry& b) { return a.id < b.id; });
  // After sorting, equal keys sit side by side, so comparing neighbours finds every duplicate.
  // Keyless entries are skipped.
  for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
    if (entries_[i].id && entries_[i].id == entries_[i + 1].id) {
      sollan_common::panic("Lock set takes {} twice", sollan_common::debug::debug(*entries_[i].id));
    }
  }

  LockedValues locked;
  // The set gets a fresh id, so slots issued before this call cannot be used against values from a
  // later lock of the same set.
  locked.set_ = std::exchange(id_, next_set_id());
  locked.values_.resize(entries_.size());
  for (Entry& entry : entries_) {
    // Values go back to their original slot positions, not their sorted positions, so take(slot)
    // finds them. Each lock is acquired in sorted order as this loop runs.
    locked.values_[entry.slot] = std::visit(
        [](auto& handle) -> LockValue {
          using Handle = std::decay_t<decltype(handle)>;
          if constexpr (std::is_same_v<Handle, std::monostate>) {
            return LockValue::NoInodeMetadata{};
          } else {
            return WriteLocked(std::move(handle));
          }
        },
        entry.value);
  }
  // Emptying the entries lets the set be filled and locked again.
  entries_.clear();
  return locked;
}

EntryChangeGuards lock_entry_change(const cache::InodeRef& parent, const cache::InodeRef& child,
                                    const cache::directory::DirectoryEntryRef& entry) {
  LockSet set;
  const auto parent_attributes = set.inode_metadata(parent);
  const auto child_attributes = set.inode_metadata(child);
  const auto lookup_entry = set.directory_entry(entry);
  LockedValues locked = set.lock();
  return EntryChangeGuards{.parent = locked.take(parent_attributes),
                           .child = locked.take(child_attributes),
                           .entry = locked.take(lookup_entry)};
}

}  // namespace ostrel_client::locker
