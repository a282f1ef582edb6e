#pragma once
// Test doubles of the transaction machinery: pending work shaped like the file system's pending commands
// (per-file work that merges with later work on the same file, and namespace work that never merges),
// with keys written as short texts ("S5" Strong on inode 5, "W1" Weak on inode 1, "S1/a" Strong on the
// entry "a" of directory 1).

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/tx/transaction.h"
#include "sollan_common/types.h"

namespace sollan_common::tx::doubles {

// An inode, or one entry of a directory.
using Key = std::pair<types::InodeIdV1, std::optional<types::DirectoryEntryName>>;
using Relationship = KeyRelationship<Key>;

inline Key inode_key(std::uint64_t inode) {
  return {types::InodeIdV1{inode}, std::nullopt};
}
inline Key entry_key(std::uint64_t parent, std::string_view name) {
  return {types::InodeIdV1{parent}, types::DirectoryEntryName(name)};
}

// "S5 W1 S1/a": space-separated relationships.
inline std::vector<Relationship> parse_relationships(const std::string& text) {
  std::vector<Relationship> relationships;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const auto slash = word.find('/');
    const std::uint64_t inode =
        std::stoull(word.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    Key key = slash == std::string::npos ? inode_key(inode) : entry_key(inode, word.substr(slash + 1));
    relationships.push_back(word[0] == 'S' ? strong(std::move(key)) : weak(std::move(key)));
  }
  return relationships;
}

// Combinable work accepts every merge the list offers (the list offers only work on the same keys);
// other work refuses. `operations` names the submitted work it carries, merged work appended.
struct FakeCommands {
  std::vector<Relationship> relationships;
  bool combineable = false;
  std::vector<int> operations;

  // "+S5" is combinable work on inode 5; without the "+" the work never merges.
  static FakeCommands parse(const std::string& text, int operation) {
    const bool combineable = !text.empty() && text[0] == '+';
    return FakeCommands{parse_relationships(combineable ? text.substr(1) : text), combineable, {operation}};
  }

  std::vector<Relationship> get_key_relationships() const { return relationships; }

  std::expected<void, FakeCommands> try_combine(FakeCommands other) {
    if (!combineable || !other.combineable) return std::unexpected(std::move(other));
    EXPECT_EQ(RelationshipSet<Key>(relationships.begin(), relationships.end()),
              RelationshipSet<Key>(other.relationships.begin(), other.relationships.end()));
    operations.insert(operations.end(), other.operations.begin(), other.operations.end());
    return {};
  }

  bool is_combineable() const { return combineable; }
};

inline void debug_fmt(std::string& out, const FakeCommands& commands) {
  debug::StructWriter(out, commands.combineable ? "FileCommands" : "UncombineableCommands")
      .field("operations", commands.operations)
      .finish();
}

}  // namespace sollan_common::tx::doubles
