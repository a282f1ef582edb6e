/*
 * Maps inodes to an ancestor inode in an insertion-ordered table. touch moves an entry to the
 * back, remove drops one, and insert adds a batch that all share one ancestor.
 */
#include "ostrel_client/delegation/path_cache.h"

namespace ostrel_client::delegation {

using sollan_common::types::InodeIdV1;

std::optional<InodeIdV1> DelegationPathCache::ancestor_of(InodeIdV1 inode) const {
  const InodeIdV1* ancestor = paths_.get(inode);
  if (ancestor == nullptr) return std::nullopt;
  return *ancestor;
}

void DelegationPathCache::touch(InodeIdV1 inode) {
  paths_.move_to_back(inode);
}

void DelegationPathCache::remove(InodeIdV1 inode) {
  paths_.remove(inode);
}

void DelegationPathCache::clear() {
  paths_ = {};
}

void DelegationPathCache::insert(std::span<const InodeIdV1> inodes, InodeIdV1 ancestor) {
  // An overflowing batch empties the whole table rather than evicting entries one by one. A batch
  // larger than MAX_ENTRIES on its own is still inserted whole.
  if (paths_.len() + inodes.size() > MAX_ENTRIES) clear();
  for (InodeIdV1 inode : inodes) paths_.push_back(inode, ancestor);
}

}  // namespace ostrel_client::delegation
