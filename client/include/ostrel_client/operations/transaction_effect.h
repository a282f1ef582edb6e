#pragma once
// What a command claims of the inodes and names it touches, so that the scheduler orders it behind earlier
// work on them: an inode exclusively, an inode shared with others (a directory that gains or loses an
// entry), or one name in one directory exclusively.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "sollan_common/types.h"

namespace ostrel_client::operations {

// The key that every move of a directory to another parent takes exclusively. Whether a directory may
// move under another depends on where earlier moves left their directories (Y may go under Z only once an
// earlier move took Z out of Y's subtree), yet two such moves need share no inode, and without a key in
// common the later one could be committed first and be refused. Renames within one directory and moves of
// files change no ancestry and keep their parallelism. No inode has id 0.
inline constexpr sollan_common::types::InodeIdV1 kDirectoryMovesKey{0};

struct TransactionEffect {
  enum class Kind : std::uint8_t { StrongInode, WeakInode, StrongEntry };

  Kind kind = Kind::StrongInode;
  sollan_common::types::InodeIdV1 inode;          // the inode, or for an entry its directory
  sollan_common::types::DirectoryEntryName name;  // only for an entry

  static TransactionEffect strong_inode(sollan_common::types::InodeIdV1 inode) {
    return {Kind::StrongInode, inode, {}};
  }
  static TransactionEffect weak_inode(sollan_common::types::InodeIdV1 inode) {
    return {Kind::WeakInode, inode, {}};
  }
  static TransactionEffect strong_entry(sollan_common::types::InodeIdV1 parent,
                                        sollan_common::types::DirectoryEntryName name) {
    return {Kind::StrongEntry, parent, std::move(name)};
  }

  friend bool operator==(const TransactionEffect&, const TransactionEffect&) = default;
};

// StrongInode(InodeId(0x5)), WeakInode(InodeId(0x1)), StrongEntry(InodeId(0x1), DirectoryEntryName("a"))
void debug_fmt(std::string& out, const TransactionEffect& effect);

}  // namespace ostrel_client::operations

template <>
struct std::hash<ostrel_client::operations::TransactionEffect> {
  std::size_t operator()(const ostrel_client::operations::TransactionEffect& effect) const noexcept {
    // The name is empty unless the effect is on an entry.
    std::size_t seed = std::hash<sollan_common::types::InodeIdV1>()(effect.inode) * 3 +
                       static_cast<std::size_t>(effect.kind);
    return seed ^ (std::hash<sollan_common::types::DirectoryEntryName>()(effect.name) +
                   0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
  }
};

namespace ostrel_client::operations {

// A repeated effect counts once.
using TransactionEffects = std::unordered_set<TransactionEffect>;

}  // namespace ostrel_client::operations
