/*
 * Tests the two byte containers. Bytes is an immutable handle whose sub-ranges point into one
 * shared storage that lives as long as any handle, and it acts as a sparse buffer filled over its
 * whole length. BytesMut is a growable buffer: appends go at the back, advance consumes from the
 * front, and spare capacity can be filled in place and then committed. The panic tests pin the
 * exact messages raised on bad ranges, and pattern(n) yields byte i equal to i, as the asserts on
 * its contents show.
 */
#include "sollan_common/bytes/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "bytes_test_support.h"

namespace sollan_common::bytes {
namespace {

using testing::panic_text;
using testing::pattern;

// Copies the handle's bytes into a vector so gtest can compare and print them.
std::vector<std::uint8_t> contents(const Bytes& bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}
std::vector<std::uint8_t> contents(const BytesMut& bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(Bytes, SubRangesShareTheStorage) {
  std::vector<std::uint8_t> source = pattern(100);
  const std::uint8_t* storage = source.data();
  // Moving the vector in lets Bytes keep its heap block, which the pointer check below relies on.
  const Bytes whole(std::move(source));
  EXPECT_EQ(whole.data(), storage);  // taken over, not copied
  EXPECT_EQ(whole.get_range(), Range<>(0, 100));

  // clone_range offsets count from the handle's own start, so [10, 20) of the whole begins at
  // storage + 10.
  const Bytes middle = whole.clone_range(10, 20);
  EXPECT_EQ(middle.data(), storage + 10);
  const std::vector<std::uint8_t> expected = pattern(100);
  EXPECT_EQ(contents(middle), std::vector<std::uint8_t>(expected.begin() + 10, expected.begin() + 20));
  // Nesting adds offsets: 10 from middle plus 5 gives storage + 15.
  const Bytes inner = middle.clone_range(5, 10);
  EXPECT_EQ(inner.data(), storage + 15);
  // A cut that starts and ends at the length is allowed and is empty.
  EXPECT_TRUE(whole.clone_range(100, 100).empty());

  // The storage outlives the original handle.
  Bytes survivor;
  {
    const Bytes temporary = Bytes::copy_from(pattern(8));
    // survivor keeps the storage alive after temporary is destroyed, and still reads bytes 2 to 5.
    survivor = temporary.clone_range(2, 6);
  }
  EXPECT_EQ(contents(survivor), (std::vector<std::uint8_t>{2, 3, 4, 5}));
  EXPECT_EQ(debug::debug(survivor), "Bytes(len=4)");
}

TEST(Bytes, IsASparseBufferFullOverItsLength) {
  const Bytes bytes = Bytes::copy_from(pattern(100));
  // is_range_full takes (start, length): an empty range at the end counts as full, but one
  // starting past the end does not.
  EXPECT_TRUE(bytes.is_range_full(100, 0));
  EXPECT_FALSE(bytes.is_range_full(101, 0));
  // 90 plus 11 ends at 101, one past the 100 bytes.
  EXPECT_FALSE(bytes.is_range_full(90, 11));
  EXPECT_TRUE(bytes.is_range_full(0, 100));
  EXPECT_EQ(debug::debug(bytes.get_filled_ranges()), "RangeSet { ranges: [Range(0, 100)] }");
  EXPECT_EQ(bytes.len(), 100u);

  std::vector<std::uint8_t> out(4);
  SliceWriter writer(out);
  // The range asks for 10 bytes but the writer has room for 4, so only 50 to 53 are written and 4
  // is returned.
  EXPECT_EQ(bytes.write_into(Range<>(50, 60), writer), 4u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{50, 51, 52, 53}));
  // The fullness check runs before any byte is written, so [95, 105) panics rather than writing a
  // short tail.
  EXPECT_EQ(panic_text([&] { bytes.write_into(Range<>(95, 105), writer); }),
            "assertion failed: self.is_range_full(range.start, range.len())");
}

TEST(Bytes, BadSubRangesPanic) {
  const Bytes bytes = Bytes::copy_from(pattern(10));
  EXPECT_EQ(panic_text([&] { bytes.clone_range(6, 5); }), "start must be less than end: 6 > 5");
  EXPECT_EQ(panic_text([&] { bytes.clone_range(5, 11); }),
            "range end 11 is out of range for Bytes of length 10");
  // start plus length wraps to 0, so the range check sees start above end and reports end 0.
  EXPECT_EQ(panic_text([&] { bytes.is_range_full(std::numeric_limits<std::uint64_t>::max(), 1); }),
            "start must be less than end: 18446744073709551615 > 0");
  EXPECT_EQ(Bytes().len(), 0u);
  // An empty copy allocates nothing and its data pointer is null.
  EXPECT_EQ(Bytes::copy_from({}).data(), nullptr);
}

TEST(BytesMut, AppendsLittleEndianAndConsumesFromTheFront) {
  BytesMut buffer = BytesMut::with_capacity(16);
  EXPECT_EQ(buffer.capacity(), 16u);
  // Each append writes the value low byte first: 0x0102030405060708 becomes 8, 7, ..., 1, and
  // 0xa1b2 becomes b2, a1.
  buffer.append_le(std::uint64_t{0x0102030405060708});
  buffer.append_le(std::uint16_t{0xa1b2});
  buffer.append_le(std::uint8_t{0xff});
  // A uint32 of 7 takes four bytes, so 8 + 2 + 1 + 4 = 15 bytes fit in the capacity of 16 without
  // growing.
  buffer.append_le(std::uint32_t{7});
  EXPECT_EQ(contents(buffer),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0xb2, 0xa1, 0xff, 7, 0, 0, 0}));
  buffer.advance(8);
  EXPECT_EQ(contents(buffer), (std::vector<std::uint8_t>{0xb2, 0xa1, 0xff, 7, 0, 0, 0}));
  // clear drops the content but keeps the allocation, so capacity stays at 16.
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 16u);
  EXPECT_EQ(panic_text([&] { buffer.advance(1); }), "cannot advance 1 bytes past the 0 bytes held");
}

// A buffer drained as fast as it is filled slides its bytes back instead of growing.
TEST(BytesMut, ReclaimsTheConsumedFrontBeforeGrowing) {
  BytesMut buffer = BytesMut::with_capacity(64);
  const std::uint8_t* storage = buffer.data();
  // Each round adds 40 bytes and consumes all 40, so 4000 bytes pass through 64 bytes of capacity;
  // this only works if the consumed front is reused.
  for (int round = 0; round < 100; ++round) {
    // Seeding the pattern with the round number gives each chunk different bytes, so stale bytes
    // from an earlier round would show.
    const std::vector<std::uint8_t> chunk = pattern(40, static_cast<std::uint8_t>(round));
    buffer.append(chunk);
    buffer.advance(30);
    ASSERT_EQ(contents(buffer), std::vector<std::uint8_t>(chunk.begin() + 30, chunk.end()));
    buffer.advance(10);
  }
  // Neither the capacity nor the data pointer changed, so the buffer never reallocated.
  EXPECT_EQ(buffer.capacity(), 64u);
  EXPECT_EQ(buffer.data(), storage);

  // Filling through the spare capacity, as a socket read does, and growing when it is used up.
  buffer.append(pattern(50));
  // 30 live bytes now sit at [20, 50) of 64, which leaves 64 - 50 = 14 bytes of spare room behind
  // them.
  buffer.advance(20);
  std::span<std::uint8_t> room = buffer.spare_capacity();
  EXPECT_EQ(room.size(), 14u);
  buffer.reserve(40);  // slides the 30 live bytes to the front: 34 free is not enough, so it grows
  EXPECT_GE(buffer.spare_capacity().size(), 40u);
  std::span<std::uint8_t> spare = buffer.spare_capacity();
  for (std::size_t i = 0; i < 5; ++i) spare[i] = static_cast<std::uint8_t>(200 + i);
  // commit turns the first 5 spare bytes, written directly above, into live content.
  buffer.commit(5);
  const std::vector<std::uint8_t> appended = pattern(50);
  std::vector<std::uint8_t> expected(appended.begin() + 20, appended.end());
  for (std::uint8_t i = 0; i < 5; ++i) expected.push_back(static_cast<std::uint8_t>(200 + i));
  EXPECT_EQ(contents(buffer), expected);
  // A commit larger than the spare room must panic; rfind at position 0 checks only that the
  // message starts with "cannot commit".
  EXPECT_EQ(panic_text([&] { buffer.commit(buffer.spare_capacity().size() + 1); }).rfind("cannot commit", 0),
            0u);
}

}  // namespace
}  // namespace sollan_common::bytes
