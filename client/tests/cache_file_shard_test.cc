// Which shard holds a file, and how the file data cache's capacity is spread over its shards.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "cache_file_fixture.h"
#include "ostrel_client/cache/file/shard_hash.h"

namespace ostrel_client::cache::file {
namespace {

using namespace testing;

TEST(FileDataShard, SipHashMatchesItsReferenceVector) {
  // The published vector of SipHash-2-4: key 00..0f, message 00..0e.
  std::array<std::uint8_t, 15> message;
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  // The key is passed as two 64-bit words whose little-endian bytes are 00..07 and 08..0f. The
  // first two arguments are the round counts, 2 and 4.
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, message), 0xa129ca6149be45e5ull);
}

TEST(FileDataShard, TheLowFourBitsOfSipHash13UnderAZeroKeyPickTheShard) {
  struct Case {
    std::uint64_t inode;
    std::uint64_t hash;  // SipHash-1-3, key zero, over the id's little-endian bytes
    std::size_t shard;
  };
  // Each expected shard is the hash's low four bits. For example, ...9e45 ends in 5, giving shard
  // 5, and ...9cfa ends in 0xa, giving shard 10.
  const std::vector<Case> cases = {
      {0x0, 0xbd60acb658c79e45ull, 5},
      {0x1, 0x1e9f734161d62dd9ull, 9},
      {0x2, 0xa4d31070d122b816ull, 6},
      {0x3, 0xfd8c671699409cfaull, 10},
      {0x5, 0xdb30eb0519197f1cull, 12},
      {0x10, 0x6125131ca9af2ee3ull, 3},
      {0x100, 0xcf8a72d62cb74ff6ull, 6},
      {0xdeadbeef, 0x1e1d875fb6b69775ull, 5},
      {0x123456789abcdef0, 0x0422cc72985c4b25ull, 5},
      {0xffffffffffffffff, 0x2f205be2fec8e38dull, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    std::array<std::uint8_t, 8> bytes;
    // Splits the id into bytes, lowest first, which is the order the hash reads.
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(c.inode >> (8 * i));
    EXPECT_EQ(siphash(1, 3, 0, 0, bytes), c.hash);
    EXPECT_EQ(shard_index(InodeIdV1{c.inode}), c.shard);
  }
}

TEST(FileDataShard, AFilesEntriesAllLiveInItsShard) {
  FileWorld world;
  const std::uint64_t inode = 0x10;  // shard 3
  const MetadataRef file = world.meta(inode);
  // Twenty bytes that start ten before a page boundary touch two pages, so with the metadata entry
  // the shard holds three.
  world.write(file, PAGE - 10, pattern(1, 20), 1);
  const auto& shard = world.cache.shard_for(InodeIdV1{inode});
  EXPECT_EQ(shard.entry_count(), 3u) << "the metadata entry and both pages";
  for (std::uint64_t other = 0; other < 20; ++other) {
    // Other ids in shard 3 share the file's shard, and that shard holds three entries, not zero.
    if (shard_index(InodeIdV1{other}) == 3) continue;
    EXPECT_EQ(world.cache.shard_for(InodeIdV1{other}).entry_count(), 0u) << other;
  }
}

TEST(FileDataShard, CapacityIsSpreadOverSixteenShardsOfAtLeastOneEntry) {
  struct Case {
    std::size_t capacity;
    std::size_t per_shard;
  };
  // Each shard gets the capacity divided by sixteen, rounded down, but never less than one. So
  // 12815 gives 800, 31 gives 1, and 1 and 0 both give 1.
  for (const Case c : {Case{12800, 800}, Case{12815, 800}, Case{32, 2}, Case{31, 1}, Case{1, 1}, Case{0, 1}}) {
    SCOPED_TRACE(c.capacity);
    FileWorld world(c.capacity);
    std::set<std::size_t> capacities;
    for (std::uint64_t inode = 0; inode < 64; ++inode) {
      capacities.insert(world.cache.shard_for(InodeIdV1{inode}).capacity());
    }
    // A one-element set means every shard these 64 ids reach has that same capacity.
    EXPECT_EQ(capacities, std::set<std::size_t>{c.per_shard});
  }
}

}  // namespace
}  // namespace ostrel_client::cache::file
