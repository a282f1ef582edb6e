/*
 * Tests RecycledBlocks, which keeps returned byte vectors up to a byte budget and hands one back
 * to a take that fits it. block_of gives a vector with the asked-for capacity but only half of it
 * filled, so the tests show that kept_bytes counts capacity, not length, and that take returns
 * empty vectors.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sollan_common/bytes/recycled_blocks.h"

namespace sollan_common::bytes {
namespace {

using Bytes = RecycledBlocks::Bytes;
constexpr std::size_t kBlock = RecycledBlocks::kSmallest * 2;

Bytes block_of(std::size_t capacity) {
  Bytes block;
  block.reserve(capacity);
  block.assign(capacity / 2, 0xAB);
  return block;
}

TEST(RecycledBlocks, AKeptBlockGoesToARequestOfASimilarSize) {
  struct Case {
    const char* name;
    std::size_t size;
    bool reused;
  };
  // A kept block serves sizes from half its capacity up to its whole capacity: kBlock / 2 is
  // reused, but one byte less or kBlock + 1 is not.
  const Case cases[] = {
      {"the block's size", kBlock, true},
      {"half of it", kBlock / 2, true},
      {"just under half", kBlock / 2 - 1, false},
      {"one byte more than it holds", kBlock + 1, false},
      {"a small request", 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecycledBlocks blocks(4 * kBlock);
    Bytes given = block_of(kBlock);
    const std::uint8_t* memory = given.data();
    blocks.give_back(std::move(given));
    EXPECT_EQ(blocks.kept_bytes(), kBlock);
    // Without a kept block the take results below would mean nothing.
    if (blocks.kept_bytes() != kBlock) continue;

    Bytes taken = blocks.take(c.size);
    // Empty either way: a reused block comes back cleared, and a miss gives a fresh vector.
    EXPECT_TRUE(taken.empty());
    if (c.reused) {
      EXPECT_EQ(taken.data(), memory);
      EXPECT_EQ(taken.capacity(), kBlock);
      EXPECT_EQ(blocks.kept_bytes(), 0u);
    } else {
      EXPECT_EQ(taken.capacity(), 0u);
      EXPECT_EQ(blocks.kept_bytes(), kBlock);
    }
  }
}

TEST(RecycledBlocks, KeepsLargeBlocksUpToItsBudgetOnly) {
  RecycledBlocks blocks(2 * kBlock);
  // A block smaller than kSmallest is not kept at all.
  blocks.give_back(block_of(RecycledBlocks::kSmallest - 64));
  EXPECT_EQ(blocks.kept_bytes(), 0u);
  blocks.give_back(block_of(kBlock));
  blocks.give_back(block_of(kBlock));
  blocks.give_back(block_of(kBlock));  // over the budget: freed
  EXPECT_EQ(blocks.kept_bytes(), 2 * kBlock);
  EXPECT_EQ(blocks.take(kBlock).capacity(), kBlock);
  EXPECT_EQ(blocks.take(kBlock).capacity(), kBlock);
  // Both kept blocks were taken, so the third take gets a vector with no capacity.
  EXPECT_EQ(blocks.take(kBlock).capacity(), 0u);
}

}  // namespace
}  // namespace sollan_common::bytes
