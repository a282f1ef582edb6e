/*
 * Debug text for extended attribute names and entries, plus the rule by which a dirty entry turns
 * clean once a request's result is known.
 */
#include "ostrel_client/cache/extended_attribute.h"

#include "sollan_common/debug.h"

namespace ostrel_client::cache {

void debug_fmt(std::string& out, const ExtendedAttributeName& name) {
  sollan_common::debug::TupleWriter(out, "ExtendedAttributeName").field(name.bytes).finish();
}

void ExtendedAttributeEntry::mark_clean(vfs::RequestNonce nonce, Instant clean_until) {
  // A nonce older than the one that dirtied the entry means a later write followed that request,
  // so the entry stays dirty. An entry that is already clean keeps its expiration.
  if (!status.is_dirty() || nonce < status.get_dirty_nonce()) return;
  status = CacheStatus::clean();
  expiration = clean_until;
}

void debug_fmt(std::string& out, const ExtendedAttributeEntry& entry) {
  std::string expiration;
  debug_fmt_instant(expiration, entry.expiration);
  sollan_common::debug::StructWriter(out, "ExtendedAttributeEntry")
      .field("key", entry.key)
      .field("value", entry.value)
      .field("status", entry.status)
      .raw_field("expiration", expiration)
      .finish();
}

}  // namespace ostrel_client::cache
