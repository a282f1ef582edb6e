#pragma once
// What the inode cache holds per inode: its attributes, how fresh they are, and whether the inode exists
// on the server yet. An entry is pinned in the cache while it carries an uncommitted change, while it is
// deleted locally, or while the server has not yet learned of the inode.
//
// Validity: Clean (server state, until an expiration) | NeverExpires (the root, inodes created here) ->
// Dirty(nonce) by `mark_dirty` or a dirty insert; Dirty -> Clean when the commit of its change is marked
// clean; a later local change only ever raises the nonce.

#include <string>

#include "ostrel_client/cache/engine/builder.h"
#include "ostrel_client/cache/validity.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {

struct InodeMetadata {
  vfs::InodeType inode_type = vfs::InodeType::File;
  vfs::InodeAttributes attributes;
  CacheValidity validity = CacheValidity::NeverExpires{};
  bool is_deleted = false;
  // False for an inode created by this client and not yet committed.
  bool known_to_server = true;

  bool can_overwrite(const InodeMetadata& cached) const { return validity.can_overwrite(cached.validity); }
  bool is_evictable() const { return !validity.is_dirty() && known_to_server && !is_deleted; }

  // Records a local change by the request `nonce`; an entry already dirty keeps the newer of the two nonces.
  void mark_dirty(vfs::RequestNonce nonce);
};

void debug_fmt(std::string& out, const InodeMetadata& metadata);

using InodeCacheEngine = engine::HashMapCacheEngine<sollan_common::types::InodeIdV1, InodeMetadata>;
using InodeRef = InodeCacheEngine::Ref;
using InodeReservation = InodeCacheEngine::Reservation;

}  // namespace ostrel_client::cache
