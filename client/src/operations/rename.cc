/*
 * Describes a queued rename as a transaction command. It names the cache keys the rename touches
 * so conflicting transactions can be ordered, and it cleans the directory cache once the command
 * with its nonce is done. It also converts the rename to the wire RenameInode message. Debug
 * formatters for the command and its clobbered-inode details close the file.
 */
#include "ostrel_client/operations/rename.h"

#include "ostrel_client/cache/cache.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations::rename {

using sollan_common::debug::dbg;

// Every effect is strong: both parents, the moved inode, both names and any replaced inode, so
// another transaction touching any of them is ordered against this one.
void RenameEntry::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::strong_inode(old_parent_id));
  effects.insert(TransactionEffect::strong_inode(new_parent_id));
  effects.insert(TransactionEffect::strong_inode(child_inode_id));
  effects.insert(TransactionEffect::strong_entry(old_parent_id, old_name));
  effects.insert(TransactionEffect::strong_entry(new_parent_id, new_name));
  if (clobbered) effects.insert(TransactionEffect::strong_inode(clobbered->inode_id));
  // Directory moves between parents all add the same kDirectoryMovesKey, so any two of them share
  // an effect even when their inodes are disjoint. Renames within one parent and moves of
  // non-directories do not add it.
  if (child_inode_type == vfs::InodeType::Directory && old_parent_id != new_parent_id) {
    effects.insert(TransactionEffect::strong_inode(kDirectoryMovesKey));
  }
}

// Only the two names are cleaned; the inodes' attributes are not marked clean here.
void RenameEntry::mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const {
  cache.directory_cache().mark_clean(nonce, old_parent_id, old_name);
  cache.directory_cache().mark_clean(nonce, new_parent_id, new_name);
  // A replaced inode that still has other links stays in the cache; only one whose last link went
  // is removed.
  if (clobbered && clobbered->is_final_link) cache.remove_inode(clobbered->inode_id);
}

::file_protocol::UnconditionalCommand RenameEntry::into_wire() const {
  OSTREL_LOG_TRACE(
      "ostrel_client::operations::rename",
      "Converting Rename command for old_parent_id={}, old_name={}, new_parent_id={}, new_name={}, "
      "child_inode_id={}, child_inode_type={}, clobbered={}",
      dbg(old_parent_id), dbg(old_name), dbg(new_parent_id), dbg(new_name), dbg(child_inode_id),
      dbg(child_inode_type), dbg(clobbered));
  // rename_skip_permissions returns before building a command when the moved and replaced inodes
  // share a key, so reaching this means the command was built some other way.
  if (clobbered && clobbered->inode_id == child_inode_id) {
    sollan_common::panic("Attempted to rename an inode over itself, this should not be possible");
  }
  ::file_protocol::UnconditionalCommand command;
  ::file_protocol::RenameInode& wire = *command.mutable_renameinode();
  wire.mutable_child_location()->set_inode_id(child_inode_id.value);
  // The cast carries the numeric value of vfs::InodeType across unchanged, so the two enums must
  // keep matching values.
  wire.set_child_inode_type(static_cast<::file_protocol::InodeType>(child_inode_type));
  wire.mutable_old_parent_location()->set_inode_id(old_parent_id.value);
  wire.set_old_name(std::string(old_name.bytes()));
  wire.mutable_new_parent_location()->set_inode_id(new_parent_id.value);
  wire.set_new_name(std::string(new_name.bytes()));
  // The clobbered fields are left unset on the wire when no inode is replaced, which is how the
  // message tells the two cases apart.
  if (clobbered) {
    wire.mutable_clobbered_location()->set_inode_id(clobbered->inode_id.value);
    wire.set_clobbered_inode_type(static_cast<::file_protocol::InodeType>(clobbered->inode_type));
    wire.set_clobbered_is_final_link(clobbered->is_final_link);
  }
  wire.set_aux_kind(0);
  return command;
}

void debug_fmt(std::string& out, const ClobberedInodeDetails& clobbered) {
  sollan_common::debug::StructWriter(out, "ClobberedInodeDetails")
      .field("inode_id", clobbered.inode_id)
      .field("inode_type", clobbered.inode_type)
      .field("is_final_link", clobbered.is_final_link)
      .finish();
}

void debug_fmt(std::string& out, const RenameEntry& rename) {
  sollan_common::debug::StructWriter(out, "RenameEntry")
      .field("child_inode_id", rename.child_inode_id)
      .field("child_inode_type", rename.child_inode_type)
      .field("old_parent_id", rename.old_parent_id)
      .field("old_name", rename.old_name)
      .field("new_parent_id", rename.new_parent_id)
      .field("new_name", rename.new_name)
      .field("clobbered", rename.clobbered)
      .finish();
}

}  // namespace ostrel_client::operations::rename
