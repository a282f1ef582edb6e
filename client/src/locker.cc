#include "ostrel_client/locker.h"

#include <algorithm>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::locker {

namespace {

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
  return std::move(*this).inode_metadata();
}

DirectoryEntryGuard LockValue::directory_entry() && {
  auto* guard = std::get_if<DirectoryEntryGuard>(&value_);
  if (guard == nullptr) invalid_lock_value(value_);
  return std::move(*guard);
}

LockValue LockedValues::take(std::string_view name) {
  for (auto& [held_name, value] : values_) {
    if (held_name != name || !value) continue;
    LockValue taken = std::move(*value);
    value.reset();
    return taken;
  }
  sollan_common::panic("Guard not found");
}

LockSet& LockSet::inode_metadata(std::string_view name, const cache::InodeRef& reference) {
  entries_.push_back(Entry{name, LockId::InodeMetadata{reference.key()}, reference.value()});
  return *this;
}

LockSet& LockSet::optional_inode_metadata(std::string_view name,
                                          const std::optional<cache::InodeRef>& reference) {
  if (reference) return inode_metadata(name, *reference);
  entries_.push_back(Entry{name, std::nullopt, std::monostate{}});
  return *this;
}

LockSet& LockSet::directory_entry(std::string_view name,
                                  const cache::directory::DirectoryEntryRef& reference) {
  entries_.push_back(
      Entry{name, LockId::DirectoryEntry{reference.key().inode_id, reference.key().key}, reference.value()});
  return *this;
}

LockedValues LockSet::lock() {
  // Keyless entries sort first; they take no lock, so where they stand does not matter.
  std::ranges::sort(entries_, [](const Entry& a, const Entry& b) { return a.id < b.id; });
  for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
    if (entries_[i].id && entries_[i].id == entries_[i + 1].id) {
      sollan_common::panic("Lock set takes {} twice", sollan_common::debug::debug(*entries_[i].id));
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    for (std::size_t j = i + 1; j < entries_.size(); ++j) {
      if (entries_[i].name == entries_[j].name) {
        sollan_common::panic("Lock name {} is used twice", sollan_common::debug::debug(entries_[i].name));
      }
    }
  }

  LockedValues locked;
  locked.values_.reserve(entries_.size());
  for (Entry& entry : entries_) {
    LockValue value = std::visit(
        [](auto& handle) -> LockValue {
          using Handle = std::decay_t<decltype(handle)>;
          if constexpr (std::is_same_v<Handle, std::monostate>) {
            return LockValue::NoInodeMetadata{};
          } else {
            return WriteLocked(std::move(handle));
          }
        },
        entry.value);
    locked.values_.emplace_back(entry.name, std::move(value));
  }
  entries_.clear();
  return locked;
}

}  // namespace ostrel_client::locker
