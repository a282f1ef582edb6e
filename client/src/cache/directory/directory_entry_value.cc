/*
 * Formats directory entries for debugging and reaches the validity of either kind of value.
 * Positive values hold the validity inside the cached entry, and negative values hold it directly.
 */
#include "ostrel_client/cache/directory/directory_entry_value.h"

#include "sollan_common/debug.h"

namespace ostrel_client::cache::directory {

namespace debug = sollan_common::debug;

void debug_fmt(std::string& out, const CachedDirectoryEntry& entry) {
  debug::StructWriter(out, "CachedDirectoryEntry")
      .field("name", entry.name)
      .field("inode_id", entry.inode_id)
      .field("validity", entry.validity)
      .finish();
}

const CacheValidity& DirectoryEntryValue::validity() const {
  if (const auto* positive = as_positive()) return positive->validity;
  // Anything that is not positive is taken to be negative.
  return as_negative()->validity;
}

CacheValidity& DirectoryEntryValue::validity() {
  // Delegates to the const overload, so the positive-or-negative choice is written in one place.
  return const_cast<CacheValidity&>(static_cast<const DirectoryEntryValue*>(this)->validity());
}

// A clean value gets its expiry set to `now`, which makes it invalid from then on, and keeps its
// journal nonce. A dirty value is left untouched.
void DirectoryEntryValue::expire_if_clean(Instant now) {
  CacheValidity& held = validity();
  if (const auto* clean = held.as_clean()) held = CacheValidity::Clean{now, clean->journal_nonce};
}

void debug_fmt(std::string& out, const DirectoryEntryValue& value) {
  if (const auto* positive = value.as_positive()) {
    debug::TupleWriter(out, "Positive").field(*positive).finish();
  } else {
    debug::StructWriter(out, "Negative").field("validity", value.validity()).finish();
  }
}

}  // namespace ostrel_client::cache::directory
