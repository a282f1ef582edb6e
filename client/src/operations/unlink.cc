/*
 * Removes one name of an inode from its parent directory as a transaction command. It claims its
 * effects, and once the request with the given nonce commits, marks the cached entry clean and
 * drops the inode from the cache when that name was its last link. It also turns itself into the
 * protocol's unlink command and writes itself for debug output.
 */
#include "ostrel_client/operations/unlink.h"

#include "ostrel_client/cache/cache.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations::unlink {

using sollan_common::debug::dbg;

// The parent gets only a weak effect while the removed inode and the parent's entry for this name
// get strong ones.
void UnlinkInode::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::weak_inode(parent_inode_id));
  effects.insert(TransactionEffect::strong_inode(inode_id));
  effects.insert(TransactionEffect::strong_entry(parent_inode_id, name));
}

void UnlinkInode::mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const {
  cache.directory_cache().mark_clean(nonce, parent_inode_id, name);
  // With no other link left the inode is gone, so its cached metadata is dropped, not just marked
  // clean.
  if (is_last_link) cache.remove_inode(inode_id);
}

::file_protocol::UnconditionalCommand UnlinkInode::into_wire() const {
  OSTREL_LOG_TRACE("ostrel_client::operations::unlink",
                   "Converting UnlinkInode command for parent_id={}, inode_id={}, name={}",
                   dbg(parent_inode_id), dbg(inode_id), dbg(name));
  ::file_protocol::UnconditionalCommand command;
  ::file_protocol::UnlinkInode& wire = *command.mutable_unlinkinode();
  wire.mutable_inode_location()->set_inode_id(inode_id.value);
  wire.set_inode_type(static_cast<::file_protocol::InodeType>(inode_type));
  wire.mutable_parent_location()->set_inode_id(parent_inode_id.value);
  wire.set_name(std::string(name.bytes()));
  // Tells the server whether this removal leaves the inode with no name at all.
  wire.set_is_last_link(is_last_link);
  return command;
}

void debug_fmt(std::string& out, const UnlinkInode& unlink) {
  sollan_common::debug::StructWriter(out, "UnlinkInode")
      .field("inode_id", unlink.inode_id)
      .field("inode_type", unlink.inode_type)
      .field("parent_inode_id", unlink.parent_inode_id)
      .field("name", unlink.name)
      .field("is_last_link", unlink.is_last_link)
      .finish();
}

}  // namespace ostrel_client::operations::unlink
