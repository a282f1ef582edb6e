#pragma once
// Which delegated ancestor covers an inode, remembered after one walk up the inode's back-pointers so that
// the next delegation check of it needs no walk. Entries are kept in order of use. The cache is bounded: an
// insertion that would take it past the bound empties it first, which costs one more walk per inode rather
// than bookkeeping on every use. Not synchronised: the manager keeps it under its lock.

#include <cstddef>
#include <optional>
#include <span>

#include "sollan_common/linked_lookup.h"
#include "sollan_common/types.h"

namespace ostrel_client::delegation {

class DelegationPathCache {
 public:
  static constexpr std::size_t MAX_ENTRIES = 10'000;

  std::size_t len() const noexcept { return paths_.len(); }

  std::optional<sollan_common::types::InodeIdV1> ancestor_of(sollan_common::types::InodeIdV1 inode) const;
  // Marks the inode's entry as the most recently used.
  void touch(sollan_common::types::InodeIdV1 inode);
  void remove(sollan_common::types::InodeIdV1 inode);
  void clear();

  // Records every listed inode as covered by `ancestor`, each as the newest entry (one already cached
  // takes the new ancestor). When the cache would then hold more than MAX_ENTRIES, it is emptied first.
  void insert(std::span<const sollan_common::types::InodeIdV1> inodes,
              sollan_common::types::InodeIdV1 ancestor);

 private:
  sollan_common::linked_lookup::LinkedLookup<sollan_common::types::InodeIdV1, sollan_common::types::InodeIdV1>
      paths_;
};

}  // namespace ostrel_client::delegation
