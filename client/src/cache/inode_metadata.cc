/*
 * Holds a cached inode's metadata and validity; mark_dirty flags unflushed changes with a nonce
 * that never decreases.
 */
#include "ostrel_client/cache/inode_metadata.h"

#include <algorithm>

#include "sollan_common/debug.h"

namespace ostrel_client::cache {

void InodeMetadata::mark_dirty(vfs::RequestNonce nonce) {
  // Already dirty at 9, mark_dirty(4) stays at 9.
  if (const auto* dirty = validity.as_dirty()) nonce = std::max(nonce, dirty->nonce);
  validity = CacheValidity::Dirty{nonce};
}

void debug_fmt(std::string& out, const InodeMetadata& metadata) {
  sollan_common::debug::StructWriter(out, "InodeMetadata")
      .field("inode_type", metadata.inode_type)
      .field("attributes", metadata.attributes)
      .field("validity", metadata.validity)
      .field("is_deleted", metadata.is_deleted)
      .field("known_to_server", metadata.known_to_server)
      .finish();
}

}  // namespace ostrel_client::cache
