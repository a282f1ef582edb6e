#pragma once
// The key of the caches that group what they hold about one inode together (its directory names, its
// extended attributes, its data pages): the inode, and the key of the entry inside that inode's group.

#include <cstddef>
#include <functional>
#include <string>

#include "sollan_common/debug.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {

template <class K>
struct InodePartition {
  sollan_common::types::InodeIdV1 inode_id;
  K key;

  friend bool operator==(const InodePartition&, const InodePartition&) = default;
};

// InodePartition { inode_id: InodeId(0x5), key: ... }
template <class K>
void debug_fmt(std::string& out, const InodePartition<K>& key) {
  sollan_common::debug::StructWriter(out, "InodePartition")
      .field("inode_id", key.inode_id)
      .field("key", key.key)
      .finish();
}

}  // namespace ostrel_client::cache

template <class K>
struct std::hash<ostrel_client::cache::InodePartition<K>> {
  std::size_t operator()(const ostrel_client::cache::InodePartition<K>& key) const noexcept {
    const std::size_t inode = std::hash<sollan_common::types::InodeIdV1>()(key.inode_id);
    return inode * 0x9E3779B97F4A7C15ull ^ std::hash<K>()(key.key);
  }
};
