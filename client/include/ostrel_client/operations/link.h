#pragma once
// The command that a create (or a hard link) leaves for the server: a new entry `name` in `parent_id`
// pointing at `target_inode_id`. The entry is already in the directory cache, dirty, until the commit.

#include <string>

#include "ostrel_client/operations/transaction_effect.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {
class Cache;
}

namespace ostrel_client::operations::link {

struct LinkOperation {
  sollan_common::types::InodeIdV1 parent_id;
  sollan_common::types::DirectoryEntryName name;
  sollan_common::types::InodeIdV1 target_inode_id;
  bool is_create = false;  // the entry belongs to a newly created inode
  vfs::InodeType inode_type = vfs::InodeType::File;

  // The directory only shared, so that entries of different names in it do not wait for each other.
  void add_transaction_effects(TransactionEffects& effects) const;
  void mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const;
  ::file_protocol::UnconditionalCommand into_wire() const;

  friend bool operator==(const LinkOperation&, const LinkOperation&) = default;
};

void debug_fmt(std::string& out, const LinkOperation& link);

}  // namespace ostrel_client::operations::link
