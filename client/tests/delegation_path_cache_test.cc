/*
 * Checks DelegationPathCache, which maps each inode of an inserted path to one ancestor. An insert
 * that would take the size past 10,000 entries clears the whole cache first instead of evicting a
 * few, and recent use spares nothing. Reinsert, remove and clear act per inode.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ostrel_client/delegation/path_cache.h"

namespace ostrel_client::delegation {
namespace {

using sollan_common::types::InodeIdV1;

// Builds count consecutive ids from first, e.g. inodes(5, 2) gives 5 and 6.
std::vector<InodeIdV1> inodes(std::uint64_t first, std::size_t count) {
  std::vector<InodeIdV1> ids;
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(InodeIdV1{first + i});
  return ids;
}

TEST(DelegationPathCache, AnInsertionPastTheBoundEmptiesTheCacheFirst) {
  const struct {
    std::size_t cached;
    std::size_t added;
    std::size_t expected;
  } cases[] = {
      {9'999, 2, 2},       // one over: every earlier entry goes, not only the excess
      {9'998, 2, 10'000},  // exactly at the bound: nothing goes
      {10'000, 1, 1},
      {0, 41, 41},  // the longest path a delegation check caches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cached) + " cached + " + std::to_string(c.added) + " added");
    DelegationPathCache cache;
    cache.insert(inodes(1'000'000, c.cached), InodeIdV1{1});
    EXPECT_EQ(cache.len(), c.cached);
    // Skips the rest of a case whose seed insert did not land, so later checks don't mislead.
    if (cache.len() != c.cached) continue;
    // Ids from 5 never reach the seed range at 1,000,000, so these entries add rather than
    // replace.
    const auto added = inodes(5, c.added);
    cache.insert(added, InodeIdV1{2});
    EXPECT_EQ(cache.len(), c.expected);
    for (InodeIdV1 inode : added) EXPECT_EQ(cache.ancestor_of(inode), InodeIdV1{2});
    // The seed survives only if more remains than was just added: 9,998 + 2 keeps 10,000, while
    // 9,999 + 2 keeps 2.
    const bool kept = c.expected > c.added;
    if (c.cached > 0) {
      EXPECT_EQ(cache.ancestor_of(InodeIdV1{1'000'000}).has_value(), kept);
    }
  }
}

TEST(DelegationPathCache, RecentUseDoesNotSpareAnEntryWhenTheCacheIsEmptied) {
  DelegationPathCache cache;
  cache.insert(inodes(100, 9'999), InodeIdV1{1});
  cache.touch(InodeIdV1{100});
  EXPECT_EQ(cache.ancestor_of(InodeIdV1{100}), InodeIdV1{1});
  // 9,999 + 2 passes 10,000, so the touched entry for 100 is cleared with the rest.
  cache.insert(inodes(50'000, 2), InodeIdV1{3});
  EXPECT_EQ(cache.ancestor_of(InodeIdV1{100}), std::nullopt);
  EXPECT_EQ(cache.len(), 2u);
}

TEST(DelegationPathCache, ReinsertingAnInodeTakesTheNewAncestorAndRemovingForgetsOnlyThatInode) {
  DelegationPathCache cache;
  cache.insert(inodes(10, 3), InodeIdV1{1});
  // Inode 11 is already cached, so only its ancestor changes and the length stays 3.
  cache.insert(inodes(11, 1), InodeIdV1{2});
  EXPECT_EQ(cache.len(), 3u);
  EXPECT_EQ(cache.ancestor_of(InodeIdV1{11}), InodeIdV1{2});
  EXPECT_EQ(cache.ancestor_of(InodeIdV1{10}), InodeIdV1{1});

  cache.remove(InodeIdV1{10});
  // Removing an inode that was never cached leaves the cache unchanged.
  cache.remove(InodeIdV1{99});
  EXPECT_EQ(cache.ancestor_of(InodeIdV1{10}), std::nullopt);
  EXPECT_EQ(cache.ancestor_of(InodeIdV1{12}), InodeIdV1{1});
  EXPECT_EQ(cache.len(), 2u);

  cache.clear();
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_EQ(cache.ancestor_of(InodeIdV1{12}), std::nullopt);
}

}  // namespace
}  // namespace ostrel_client::delegation
