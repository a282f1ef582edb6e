#pragma once
// The command that an unlink leaves for the server: the entry `name` of `parent_inode_id` is gone, and with
// `is_last_link` the inode too. The directory cache holds the removal, dirty, until the commit.

#include <string>

#include "ostrel_client/operations/transaction_effect.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {
class Cache;
}

namespace ostrel_client::operations::unlink {

struct UnlinkInode {
  sollan_common::types::InodeIdV1 inode_id;  // the inode whose entry is removed
  vfs::InodeType inode_type = vfs::InodeType::File;
  sollan_common::types::InodeIdV1 parent_inode_id;
  sollan_common::types::DirectoryEntryName name;
  bool is_last_link = false;

  // The directory only shared, so that entries of different names in it do not wait for each other.
  void add_transaction_effects(TransactionEffects& effects) const;
  // The entry is clean; an inode that lost its last link leaves every cache.
  void mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const;
  ::file_protocol::UnconditionalCommand into_wire() const;

  friend bool operator==(const UnlinkInode&, const UnlinkInode&) = default;
};

void debug_fmt(std::string& out, const UnlinkInode& unlink);

}  // namespace ostrel_client::operations::unlink
