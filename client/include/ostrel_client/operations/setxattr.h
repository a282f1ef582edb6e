#pragma once
// The command that sets (with a value) or removes (without one) an extended attribute of an inode. The
// extended-attribute cache holds the change, dirty, until the commit. Changes to one file's attributes
// are gathered per file while they wait, the latest per name winning.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "ostrel_client/cache/extended_attribute.h"
#include "ostrel_client/operations/transaction_effect.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {
class Cache;
}

namespace ostrel_client::operations::setxattr {

// The pending change of each attribute of one file: its inode type and the value to set, none to remove.
using ExtendedAttributeChanges =
    std::unordered_map<cache::ExtendedAttributeName, std::pair<vfs::InodeType, std::optional<vfs::Bytes>>>;

struct SetExtendedAttribute {
  sollan_common::types::InodeIdV1 inode_id;
  vfs::InodeType inode_type = vfs::InodeType::File;
  vfs::Bytes name;
  std::optional<vfs::Bytes> value;  // none: remove the attribute

  void add_transaction_effects(TransactionEffects& effects) const;
  // Replaces any earlier change of the same name.
  void add_extended_attributes(ExtendedAttributeChanges& changes) const;
  void mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const;
  ::file_protocol::UnconditionalCommand into_wire() const;

  friend bool operator==(const SetExtendedAttribute&, const SetExtendedAttribute&) = default;
};

void debug_fmt(std::string& out, const SetExtendedAttribute& change);

}  // namespace ostrel_client::operations::setxattr
