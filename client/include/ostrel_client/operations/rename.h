#pragma once
// The command that a rename leaves for the server: the entry `old_name` of `old_parent_id` moves to
// `new_name` of `new_parent_id`, replacing (clobbering) the inode that name pointed to, if any. Both entries
// are held in the directory cache, dirty, until the commit.

#include <optional>
#include <string>

#include "ostrel_client/operations/transaction_effect.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {
class Cache;
}

namespace ostrel_client::operations::rename {

// The inode that the destination name pointed to before the rename.
struct ClobberedInodeDetails {
  sollan_common::types::InodeIdV1 inode_id;
  vfs::InodeType inode_type = vfs::InodeType::File;
  bool is_final_link = false;  // the replaced entry was that inode's last link

  friend bool operator==(const ClobberedInodeDetails&, const ClobberedInodeDetails&) = default;
};

void debug_fmt(std::string& out, const ClobberedInodeDetails& clobbered);

struct RenameEntry {
  sollan_common::types::InodeIdV1 child_inode_id;  // the inode being moved
  vfs::InodeType child_inode_type = vfs::InodeType::File;
  sollan_common::types::InodeIdV1 old_parent_id;
  sollan_common::types::DirectoryEntryName old_name;
  sollan_common::types::InodeIdV1 new_parent_id;
  sollan_common::types::DirectoryEntryName new_name;
  std::optional<ClobberedInodeDetails> clobbered;

  // Both directories exclusively, unlike link and unlink: a move may change what either one holds.
  void add_transaction_effects(TransactionEffects& effects) const;
  // Both entries are clean; a clobbered inode that lost its last link leaves every cache.
  void mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const;
  ::file_protocol::UnconditionalCommand into_wire() const;

  friend bool operator==(const RenameEntry&, const RenameEntry&) = default;
};

void debug_fmt(std::string& out, const RenameEntry& rename);

}  // namespace ostrel_client::operations::rename
