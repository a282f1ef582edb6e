/*
 * Tests OwnedSparseBuffer, a buffer of fixed capacity that tracks which byte ranges hold data.
 * write_over replaces bytes, write_under fills only the positions still empty, get_filled_ranges
 * returns the covered set, and len counts filled bytes. write_into streams a fully filled range
 * into a writer, such as SliceWriter or Crc64Accumulator. Writes that would pass the capacity or
 * wrap panic and leave the buffer unchanged. write_zeros is tested too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "bytes_test_support.h"
#include "sollan_common/bytes/sparse.h"

namespace sollan_common::bytes {
namespace {

using testing::filled;
using testing::panic_text;
using testing::pattern;
using Ranges = std::vector<Range<>>;

constexpr std::uint64_t kPage = 32768;

std::vector<std::uint8_t> read(const OwnedSparseBuffer& buffer, std::uint64_t start, std::uint64_t end) {
  std::vector<std::uint8_t> out(end - start);
  SliceWriter writer(out);
  EXPECT_EQ(buffer.write_into(Range<>(start, end), writer), end - start);
  return out;
}

Ranges filled_ranges(const OwnedSparseBuffer& buffer) {
  const RangeSet set = buffer.get_filled_ranges();
  return Ranges(set.ranges().begin(), set.ranges().end());
}

TEST(OwnedSparseBuffer, NewBufferIsEmpty) {
  const OwnedSparseBuffer buffer(kPage);
  EXPECT_EQ(buffer.len(), 0u);
  EXPECT_EQ(buffer.capacity(), kPage);
  EXPECT_TRUE(filled_ranges(buffer).empty());
  EXPECT_TRUE(buffer.is_range_full(0, 0));
  EXPECT_FALSE(buffer.is_range_full(0, 1));
}

// Over then under, and under then over, give the same page: the older bytes win under, the newer over.
TEST(OwnedSparseBuffer, OverAndUnderLayouts) {
  {
    OwnedSparseBuffer buffer(kPage);
    buffer.write_over(0, filled(10, 1));
    // Only 10..15 is still empty, so write_under keeps the 1s at 5..9 and puts its 2s at 10..15.
    buffer.write_under(5, filled(10, 2));
    std::vector<std::uint8_t> expected = filled(10, 1);
    expected.resize(15, 2);
    EXPECT_EQ(read(buffer, 0, 15), expected);
    EXPECT_EQ(filled_ranges(buffer), (Ranges{{0, 15}}));
    EXPECT_EQ(buffer.len(), 15u);
  }
  {
    OwnedSparseBuffer buffer(kPage);
    buffer.write_under(5, filled(10, 2));
    buffer.write_over(0, filled(10, 1));
    std::vector<std::uint8_t> expected = filled(10, 1);
    expected.resize(15, 2);
    EXPECT_EQ(read(buffer, 0, 15), expected);
  }
  {
    // Under fills every gap of a holey range and nothing else.
    OwnedSparseBuffer buffer(64);
    buffer.write_over(4, filled(4, 9));
    buffer.write_over(12, filled(4, 9));
    buffer.write_under(0, pattern(20));
    std::vector<std::uint8_t> expected = pattern(20);
    // write_under fills the gaps 0..4, 8..12 and 16..20 from the pattern; the 9s written before
    // stay.
    for (int i : {4, 5, 6, 7, 12, 13, 14, 15}) expected[i] = 9;
    EXPECT_EQ(read(buffer, 0, 20), expected);
    EXPECT_EQ(filled_ranges(buffer), (Ranges{{0, 20}}));
  }
}

TEST(OwnedSparseBuffer, SeparateWritesAndShortSlices) {
  OwnedSparseBuffer buffer(kPage);
  buffer.write_over(0, pattern(10));
  buffer.write_over(20, pattern(10, 20));
  EXPECT_EQ(filled_ranges(buffer), (Ranges{{0, 10}, {20, 30}}));
  // len counts filled bytes, 20 here, not the highest filled end, 30.
  EXPECT_EQ(buffer.len(), 20u);
  // The second argument is a length: (20, 10) checks 20..30, and (5, 20) runs into the gap at
  // 10..20.
  EXPECT_FALSE(buffer.is_range_full(5, 20));
  EXPECT_TRUE(buffer.is_range_full(20, 10));
  EXPECT_FALSE(buffer.is_range_full(20, 11));
  EXPECT_FALSE(buffer.is_range_full(15, 1));

  std::vector<std::uint8_t> small(4, 0xee);
  SliceWriter writer(small);
  // The writer has room for 4 bytes, so write_into stops there and returns 4, not 10.
  EXPECT_EQ(buffer.write_into(Range<>(0, 10), writer), 4u);
  EXPECT_EQ(small, pattern(4));
  EXPECT_TRUE(writer.remaining().empty());

  // Adjacent writes merge into one filled range, readable as a whole.
  buffer.write_over(10, pattern(10, 10));
  EXPECT_EQ(filled_ranges(buffer), (Ranges{{0, 30}}));
  EXPECT_EQ(read(buffer, 0, 30), pattern(30));
}

TEST(OwnedSparseBuffer, CopiesAreIndependent) {
  OwnedSparseBuffer original(64);
  original.write_over(0, filled(8, 1));
  // The copy has its own bytes and ranges, so writing to it leaves the original alone.
  OwnedSparseBuffer copy = original;
  copy.write_over(0, filled(16, 2));
  EXPECT_EQ(read(original, 0, 8), filled(8, 1));
  EXPECT_EQ(filled_ranges(original), (Ranges{{0, 8}}));
  EXPECT_EQ(read(copy, 0, 16), filled(16, 2));

  OwnedSparseBuffer moved = std::move(copy);
  EXPECT_EQ(read(moved, 0, 16), filled(16, 2));
  // After a move the source has capacity 0 and len 0.
  EXPECT_EQ(copy.capacity(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(copy.len(), 0u);
}

// A write that panics leaves the buffer exactly as it was: no range recorded, no byte copied.
TEST(OwnedSparseBuffer, PanickingWritesChangeNothing) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    bool under;
    const char* text;
  };
  // 32760 + 16 = 32776 is past 32768. An empty write at kPage + 1 starts past the end and also
  // panics. kMax - 3 + 8 wraps to 4, so the range check panics before the capacity check.
  const std::vector<Case> cases = {
      {32760, 16, false, "Operation would exceed buffer capacity"},
      {32760, 16, true, "Operation would exceed buffer capacity"},
      {kPage + 1, 0, false, "Operation would exceed buffer capacity"},
      {kMax - 3, 8, false, "start must be less than end: 18446744073709551612 > 4"},
      {kMax - 3, 8, true, "start must be less than end: 18446744073709551612 > 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    OwnedSparseBuffer buffer(kPage);
    // Known data at 32750..32760 lets the checks below show that the failed write changed nothing.
    buffer.write_over(32750, filled(10, 7));
    const std::vector<std::uint8_t> bytes = filled(c.length, 9);
    EXPECT_EQ(panic_text([&] {
                if (c.under) {
                  buffer.write_under(c.offset, bytes);
                } else {
                  buffer.write_over(c.offset, bytes);
                }
              }),
              c.text);
    EXPECT_EQ(filled_ranges(buffer), (Ranges{{32750, 32760}}));
    EXPECT_EQ(read(buffer, 32750, 32760), filled(10, 7));
  }
  OwnedSparseBuffer buffer(kPage);
  // A write ending exactly at capacity, and an empty write at capacity, are both allowed.
  buffer.write_over(kPage - 8, filled(8, 1));  // up to the last byte is fine
  buffer.write_over(kPage, {});
  EXPECT_EQ(buffer.len(), 8u);
}

TEST(OwnedSparseBuffer, ReadingAnUnfilledRangePanics) {
  OwnedSparseBuffer buffer(64);
  buffer.write_over(0, filled(10, 1));
  buffer.write_over(20, filled(10, 1));
  std::vector<std::uint8_t> out(64);
  SliceWriter writer(out);
  // 5..25 crosses the gap at 10..20, 0..11 runs one byte past the first write, and 40..41 was
  // never written.
  for (const Range<>& range : {Range<>(5, 25), Range<>(0, 11), Range<>(40, 41)}) {
    EXPECT_EQ(panic_text([&] { buffer.write_into(range, writer); }),
              "assertion failed: self.is_range_full(range.start, range.len())");
  }
  EXPECT_EQ(buffer.write_into(Range<>(40, 40), writer), 0u);  // an empty range is always full
  // The range built from start and length wraps, so Range's own bounds check panics.
  EXPECT_EQ(panic_text([&] { buffer.is_range_full(std::numeric_limits<std::uint64_t>::max(), 2); }),
            "start must be less than end: 18446744073709551615 > 1");
}

TEST(Crc64Accumulator, ContinuesOverEveryWrite) {
  OwnedSparseBuffer buffer(64);
  const std::vector<std::uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  buffer.write_over(10, digits);
  Crc64Accumulator whole;
  EXPECT_EQ(buffer.write_into(Range<>(10, 19), whole), 9u);
  // The expected value is this accumulator's checksum of the nine ASCII digits.
  EXPECT_EQ(whole.value(), 0x995DC9BBDF1939FAu);

  Crc64Accumulator pieces;
  // Feeding the same bytes in pieces, with an empty range between them, must give the same value,
  // so the accumulator keeps its state across calls.
  buffer.write_into(Range<>(10, 14), pieces);
  buffer.write_into(Range<>(14, 14), pieces);
  buffer.write_into(Range<>(14, 19), pieces);
  EXPECT_EQ(pieces.value(), whole.value());
}

TEST(ZeroWriter, FeedsZerosInBlocksUntilTheWriterIsFull) {
  // The writer holds 5 bytes more than three zero blocks, and the request asks for 10 more, so
  // write_zeros stops when the writer is full and returns out.size().
  std::vector<std::uint8_t> out(3 * kZeroBlockSize + 5, 0xff);
  SliceWriter writer(out);
  EXPECT_EQ(write_zeros(3 * kZeroBlockSize + 10, writer), out.size());
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));
  EXPECT_EQ(write_zeros(0, writer), 0u);
}

}  // namespace
}  // namespace sollan_common::bytes
