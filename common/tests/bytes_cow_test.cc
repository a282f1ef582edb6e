/*
 * Tests CowBuffer, a page that supports copy-on-write snapshots. While any snapshot is alive,
 * writes to the page go to a speculative copy: the page reads the copy, snapshots read the base,
 * and snapshot_readers counts the live snapshots. When the last snapshot ends, the copy is
 * promoted and becomes the base, and writes go straight to the base again. The debug strings
 * expose the generation, the reader count and both sets of filled ranges, so the tests can check
 * when a copy exists.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "bytes_test_support.h"
#include "sollan_common/bytes/cow.h"

namespace sollan_common::bytes {
namespace {

using testing::filled;
using testing::panic_text;
using testing::pattern;

constexpr std::uint64_t kPage = 32768;

template <class Buffer>
std::vector<std::uint8_t> read(const Buffer& buffer, std::uint64_t start, std::uint64_t end) {
  std::vector<std::uint8_t> out(end - start);
  SliceWriter writer(out);
  EXPECT_EQ(buffer.write_into(Range<>(start, end), writer), end - start);
  return out;
}

// Builds a fresh page of capacity kPage with bytes written at offset.
CowBuffer page_with(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  CowBuffer page{OwnedSparseBuffer(kPage)};
  page.write_over(offset, bytes);
  return page;
}

TEST(CowBuffer, SnapshotStaysStableAndTheCopyIsPromotedAtItsEnd) {
  CowBuffer page = page_with(0, filled(10, 1));
  // Kept in an optional so the snapshot can be ended part-way through the test with reset.
  std::optional<SnapshottedCowBuffer> snapshot = page.snapshot();
  EXPECT_EQ(
      debug::debug(page),
      "CowBuffer(generation=0, snapshot_readers=1, base_filled_ranges=RangeSet { ranges: [Range(0, 10)] }, "
      "speculative_filled_ranges=None)");

  // This write happens during the snapshot, so it goes to a speculative copy and the base keeps
  // the 1s.
  page.write_over(0, filled(10, 2));
  EXPECT_EQ(read(*snapshot, 0, 10), filled(10, 1));
  EXPECT_EQ(read(page, 0, 10), filled(10, 2));
  EXPECT_EQ(debug::debug(*snapshot),
            "SnapshottedCowBuffer(generation=0, snapshot_readers=1, base_filled_ranges=RangeSet { ranges: "
            "[Range(0, 10)] }, speculative_filled_ranges=Some(RangeSet { ranges: [Range(0, 10)] }))");

  // Ending the only snapshot promotes the copy: the page still reads 2s, the reader count falls to
  // 0 and no speculative ranges remain.
  snapshot.reset();
  EXPECT_EQ(read(page, 0, 10), filled(10, 2));
  EXPECT_EQ(
      debug::debug(page),
      "CowBuffer(generation=0, snapshot_readers=0, base_filled_ranges=RangeSet { ranges: [Range(0, 10)] }, "
      "speculative_filled_ranges=None)");

  // With no snapshot alive, writes go to the base again.
  page.write_over(0, filled(10, 3));
  EXPECT_EQ(read(page, 0, 10), filled(10, 3));
  EXPECT_NE(debug::debug(page).find("speculative_filled_ranges=None"), std::string::npos);
}

TEST(CowBuffer, SnapshotWithoutWritesNeverCopies) {
  CowBuffer page = page_with(100, pattern(50));
  {
    const SnapshottedCowBuffer snapshot = page.snapshot();
    // Reads through the snapshot and the page agree, and without a write no copy is made.
    EXPECT_EQ(read(snapshot, 100, 150), pattern(50));
    EXPECT_EQ(read(page, 100, 150), pattern(50));
    EXPECT_NE(debug::debug(page).find("speculative_filled_ranges=None"), std::string::npos);
  }
  // A fresh page has no filled ranges and no readers.
  EXPECT_EQ(debug::debug(CowBuffer(OwnedSparseBuffer(kPage))),
            "CowBuffer(generation=0, snapshot_readers=0, base_filled_ranges=RangeSet { ranges: [] }, "
            "speculative_filled_ranges=None)");
  EXPECT_EQ(read(page, 100, 150), pattern(50));
}

// Copies of one snapshot share its view; only the end of the last one promotes the writes.
TEST(CowBuffer, CopiesOfASnapshotKeepItAlive) {
  CowBuffer page = page_with(0, filled(4, 1));
  std::optional<SnapshottedCowBuffer> first = page.snapshot();
  // Copying the snapshot adds a second reader to the same view, which the debug count of 2 shows.
  std::optional<SnapshottedCowBuffer> second = *first;
  EXPECT_NE(debug::debug(page).find("snapshot_readers=2"), std::string::npos);

  page.write_over(0, filled(4, 2));
  // One reader remains, so the copy is not promoted and the write at [4, 8) below also goes to the
  // copy.
  first.reset();
  EXPECT_EQ(read(*second, 0, 4), filled(4, 1));
  page.write_over(4, filled(4, 3));  // still goes to the copy
  EXPECT_EQ(read(*second, 0, 4), filled(4, 1));
  // The snapshot sees only what the base held, [0, 4).
  EXPECT_FALSE(second->is_range_full(4, 4));
  EXPECT_EQ(
      debug::debug(page),
      "CowBuffer(generation=0, snapshot_readers=1, base_filled_ranges=RangeSet { ranges: [Range(0, 4)] }, "
      "speculative_filled_ranges=Some(RangeSet { ranges: [Range(0, 8)] }))");

  // Moving a snapshot moves its reader: the moved-from one ends nothing.
  SnapshottedCowBuffer moved = std::move(*second);
  second.reset();
  EXPECT_NE(debug::debug(page).find("snapshot_readers=1"), std::string::npos);
  { const SnapshottedCowBuffer last = std::move(moved); }
  std::vector<std::uint8_t> expected = filled(4, 2);
  expected.resize(8, 3);
  EXPECT_EQ(read(page, 0, 8), expected);
  EXPECT_NE(debug::debug(page).find("snapshot_readers=0"), std::string::npos);
}

// A second snapshot taken while the first is alive reads the content as of the first.
TEST(CowBuffer, LaterSnapshotsOfOnePeriodSeeTheFirstOnesContent) {
  CowBuffer page = page_with(0, filled(4, 1));
  const SnapshottedCowBuffer first = page.snapshot();
  page.write_over(0, filled(4, 2));
  // Taken while the first snapshot is alive, it reads the base, so it sees 1s and not the page's
  // 2s.
  const SnapshottedCowBuffer second = page.snapshot();
  EXPECT_EQ(read(second, 0, 4), filled(4, 1));
  EXPECT_EQ(read(page, 0, 4), filled(4, 2));
}

TEST(CowBuffer, WriteUnderDuringASnapshotFillsOnlyGapsOfTheCopy) {
  CowBuffer page = page_with(0, filled(10, 1));
  const SnapshottedCowBuffer snapshot = page.snapshot();
  // Laid under, the 2s fill only [10, 15) of the copy, since [0, 10) is already filled.
  page.write_under(5, filled(10, 2));

  std::vector<std::uint8_t> expected = filled(10, 1);
  expected.resize(15, 2);
  EXPECT_EQ(read(page, 0, 15), expected);
  EXPECT_EQ(read(snapshot, 0, 10), filled(10, 1));
  EXPECT_EQ(debug::debug(page.get_filled_ranges()), "RangeSet { ranges: [Range(0, 15)] }");
  // The snapshot's ranges and length stay at the base's 10 bytes, while the page reports 15.
  EXPECT_EQ(debug::debug(snapshot.get_filled_ranges()), "RangeSet { ranges: [Range(0, 10)] }");
  EXPECT_EQ(page.len(), 15u);
  EXPECT_EQ(snapshot.len(), 10u);
  EXPECT_TRUE(page.is_range_full(10, 5));
  EXPECT_FALSE(snapshot.is_range_full(10, 5));
}

// A write that panics changes nothing: no copy is made, and the buffer stays usable (its lock unpoisoned).
TEST(CowBuffer, PanickingWritesLeaveTheBufferUsable) {
  CowBuffer page = page_with(0, filled(10, 1));
  const SnapshottedCowBuffer snapshot = page.snapshot();
  // 32760 plus 16 ends at 32776, past the page capacity of 32768.
  EXPECT_EQ(panic_text([&] { page.write_over(32760, filled(16, 9)); }),
            "Operation would exceed buffer capacity");
  EXPECT_EQ(panic_text([&] { page.write_under(32760, filled(16, 9)); }),
            "Operation would exceed buffer capacity");
  // UINT64_MAX plus 2 wraps to 1, so the range check panics before any write.
  EXPECT_EQ(panic_text([&] { page.write_over(UINT64_MAX, filled(2, 9)); }),
            "start must be less than end: 18446744073709551615 > 1");
  // Despite the live snapshot, none of the failed writes created a speculative copy.
  EXPECT_NE(debug::debug(page).find("speculative_filled_ranges=None"), std::string::npos);

  std::vector<std::uint8_t> out(20);
  SliceWriter writer(out);
  // [0, 11) runs one byte past the filled range and [10, 20) lies wholly outside it; both the page
  // and the snapshot refuse each one.
  for (const Range<>& range : {Range<>(0, 11), Range<>(10, 20)}) {
    EXPECT_EQ(panic_text([&] { page.write_into(range, writer); }),
              "assertion failed: self.is_range_full(range.start, range.len())");
    EXPECT_EQ(panic_text([&] { snapshot.write_into(range, writer); }),
              "assertion failed: self.is_range_full(range.start, range.len())");
  }
  // A write after the panics succeeds and extends the length to 20.
  page.write_over(10, filled(10, 2));
  EXPECT_EQ(page.len(), 20u);
}

}  // namespace
}  // namespace sollan_common::bytes
