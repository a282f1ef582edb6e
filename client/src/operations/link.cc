/*
 * Describes a link of a name in a parent directory to a target inode as one transaction step. It
 * declares which inodes and entry the step affects, marks that entry clean in the directory cache
 * under a request nonce, and converts itself into a LinkInode protocol command.
 */
#include "ostrel_client/operations/link.h"

#include "ostrel_client/cache/cache.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations::link {

using sollan_common::debug::dbg;

void LinkOperation::add_transaction_effects(TransactionEffects& effects) const {
  // The parent inode is recorded as weakly affected; the target inode and the named entry are
  // recorded as strongly affected.
  effects.insert(TransactionEffect::weak_inode(parent_id));
  effects.insert(TransactionEffect::strong_inode(target_inode_id));
  effects.insert(TransactionEffect::strong_entry(parent_id, name));
}

// Only the directory entry is marked clean; the target inode's cached state is left alone.
void LinkOperation::mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const {
  cache.directory_cache().mark_clean(nonce, parent_id, name);
}

::file_protocol::UnconditionalCommand LinkOperation::into_wire() const {
  OSTREL_LOG_TRACE("ostrel_client::operations::link",
                   "Converting LinkInode command for inode_id={}, parent_id={}, name={}, inode_type={}",
                   dbg(target_inode_id), dbg(parent_id), dbg(name), dbg(inode_type));
  ::file_protocol::UnconditionalCommand command;
  ::file_protocol::LinkInode& wire = *command.mutable_linkinode();
  wire.set_target_inode_id(target_inode_id.value);
  wire.mutable_parent_location()->set_inode_id(parent_id.value);
  // The name bytes are copied into the protobuf string field.
  wire.set_name(std::string(name.bytes()));
  wire.set_is_create(is_create);
  // static_cast carries inode_type's numeric value unchanged into the wire enum.
  wire.set_inode_type(static_cast<::file_protocol::InodeType>(inode_type));
  return command;
}

// Writes every field of the link in struct form, for logs.
void debug_fmt(std::string& out, const LinkOperation& link) {
  sollan_common::debug::StructWriter(out, "LinkOperation")
      .field("parent_id", link.parent_id)
      .field("name", link.name)
      .field("target_inode_id", link.target_inode_id)
      .field("is_create", link.is_create)
      .field("inode_type", link.inode_type)
      .finish();
}

}  // namespace ostrel_client::operations::link
