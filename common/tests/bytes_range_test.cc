/*
 * Tests Range and RangeSet. Adding to a set reports just the positions it did not cover yet,
 * removing cuts and splits ranges, and the set stays sorted with no empty, overlapping or touching
 * ranges. Table tests build their starting sets with make_set and read results back with listed. A
 * randomized test checks every step against a bitmap of 200 positions. Range alone is checked for
 * subtract, overlaps, shift_backward, panics on inverted or wrapping bounds, debug text, and use
 * over FileOffset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bytes_test_support.h"
#include "sollan_common/bytes/range.h"
#include "sollan_common/types.h"

namespace sollan_common::bytes {
namespace {

using testing::panic_text;
using Ranges = std::vector<Range<>>;

// Adds each range in order and throws away the differences, so overlapping or touching inputs
// merge as they would in any add. The tables give starting sets that are already canonical, so
// listed(make_set(x)) is x.
RangeSet make_set(const Ranges& ranges) {
  RangeSet set;
  for (const Range<>& range : ranges) set.add_and_get_differences(range.start(), range.end());
  return set;
}

// Copies the ranges into a vector so EXPECT_EQ compares whole lists and prints both sides on
// failure.
Ranges listed(const RangeSet& set) {
  return Ranges(set.ranges().begin(), set.ranges().end());
}

// differences holds the parts of added that the set did not cover yet, in ascending order; after
// is the set's canonical form once the add is done.
struct AddCase {
  Ranges before;
  Range<> added;
  Ranges differences;
  Ranges after;
};

TEST(RangeSet, AddReportsExactlyTheNewParts) {
  // Example: {0,10},{12,20} plus {8,14}. The parts 8..10 and 12..14 are already covered, so the
  // only difference is 10..12. That piece bridges the gap, so the result is the single range
  // {0,20}.
  const std::vector<AddCase> cases = {
      {{}, {3, 7}, {{3, 7}}, {{3, 7}}},
      {{{0, 10}, {12, 20}}, {5, 8}, {}, {{0, 10}, {12, 20}}},
      {{{0, 10}, {12, 20}}, {8, 14}, {{10, 12}}, {{0, 20}}},
      {{{0, 10}, {12, 20}}, {10, 12}, {{10, 12}}, {{0, 20}}},  // touching on both sides merges
      {{{0, 10}}, {25, 30}, {{25, 30}}, {{0, 10}, {25, 30}}},
      {{{0, 10}, {25, 30}}, {0, 30}, {{10, 25}}, {{0, 30}}},
      {{{0, 10}}, {10, 15}, {{10, 15}}, {{0, 15}}},  // touching the end of the last range
      {{{10, 20}}, {5, 10}, {{5, 10}}, {{5, 20}}},   // touching the start of the first
      {{{10, 20}, {30, 40}}, {0, 50}, {{0, 10}, {20, 30}, {40, 50}}, {{0, 50}}},
      {{{10, 20}, {30, 40}, {60, 70}}, {15, 35}, {{20, 30}}, {{10, 40}, {60, 70}}},
      {{{10, 20}, {30, 40}}, {22, 28}, {{22, 28}}, {{10, 20}, {22, 28}, {30, 40}}},
      {{{10, 20}}, {10, 10}, {}, {{10, 20}}},  // an empty interval is a no-op
      {{{10, 20}}, {50, 50}, {}, {{10, 20}}},
  };
  for (const AddCase& c : cases) {
    RangeSet set = make_set(c.before);
    // Labels a failure with the starting set and the added range, since many cases look alike.
    SCOPED_TRACE(debug::debug(set) + " + " + debug::debug(c.added));
    EXPECT_EQ(set.add_and_get_differences(c.added.start(), c.added.end()), c.differences);
    EXPECT_EQ(listed(set), c.after);
  }
}

struct RemoveCase {
  Ranges before;
  Range<> removed;
  Ranges after;
};

TEST(RangeSet, RemoveCutsAndSplits) {
  // Example: {0,10},{12,14},{20,30} minus {5,25} cuts the first range to {0,5}, drops the middle
  // one and cuts the last to {25,30}. Ranges are half-open, so removing {10,20} from
  // {0,10},{20,30} touches nothing.
  const std::vector<RemoveCase> cases = {
      {{{0, 10}}, {3, 5}, {{0, 3}, {5, 10}}},
      {{{0, 10}, {20, 30}}, {10, 20}, {{0, 10}, {20, 30}}},
      {{{0, 10}, {12, 14}, {20, 30}}, {5, 25}, {{0, 5}, {25, 30}}},
      {{{0, 10}}, {0, 10}, {}},
      {{{0, 10}}, {0, 4}, {{4, 10}}},
      {{{0, 10}}, {6, 40}, {{0, 6}}},
      {{{5, 10}, {20, 30}}, {0, 100}, {}},
      {{}, {0, 100}, {}},
      {{{0, 10}}, {5, 5}, {{0, 10}}},  // an empty interval is a no-op
  };
  for (const RemoveCase& c : cases) {
    RangeSet set = make_set(c.before);
    SCOPED_TRACE(debug::debug(set) + " - " + debug::debug(c.removed));
    set.remove(c.removed.start(), c.removed.end());
    EXPECT_EQ(listed(set), c.after);
  }
}

// Every add and remove agrees with a plain bitmap, and the differences are exactly the bits that were off.
TEST(RangeSet, MatchesABitmapUnderRandomAddsAndRemoves) {
  // A small space keeps the bitmap cheap and makes random ranges overlap often.
  constexpr std::uint64_t kSpace = 200;
  // A fixed seed makes every run, and any failure, repeat exactly.
  std::mt19937_64 random(7);
  for (int round = 0; round < 50; ++round) {
    RangeSet set;
    std::vector<bool> bits(kSpace, false);
    for (int step = 0; step < 60; ++step) {
      const std::uint64_t a = random() % kSpace;
      // b lies between a and kSpace inclusive, so empty ranges (b == a) and ranges reaching the
      // end both occur; for a = 199, b is 199 or 200.
      const std::uint64_t b = a + random() % (kSpace - a + 1);
      // Two steps in three add and one removes, so the set keeps growing while it is cut.
      if (random() % 3 != 0) {
        std::vector<bool> expected_new(kSpace, false);
        // Worked out from the bits before this add, because an added position counts as new only
        // if it was off.
        for (std::uint64_t i = a; i < b; ++i) expected_new[i] = !bits[i];
        std::vector<bool> reported_new(kSpace, false);
        std::uint64_t last_end = 0;
        for (const Range<>& difference : set.add_and_get_differences(a, b)) {
          ASSERT_FALSE(difference.empty());
          // Differences must come back in ascending order and must not overlap the one before.
          ASSERT_GE(difference.start(), last_end);
          last_end = difference.end();
          for (std::uint64_t i = difference.start(); i < difference.end(); ++i) reported_new[i] = true;
        }
        ASSERT_EQ(reported_new, expected_new);
        // The bitmap is updated only after the report was compared with it.
        for (std::uint64_t i = a; i < b; ++i) bits[i] = true;
      } else {
        set.remove(a, b);
        for (std::uint64_t i = a; i < b; ++i) bits[i] = false;
      }
      // Canonical form: sorted, non-empty, neither overlapping nor touching, and covering exactly the bits.
      std::vector<bool> covered(kSpace, false);
      std::uint64_t previous_end = 0;
      // The first range is exempt from the gap check because previous_end starts at 0, and a range
      // may start at 0.
      bool first = true;
      for (const Range<>& range : set.ranges()) {
        ASSERT_FALSE(range.empty());
        if (!first) {
          // Strictly greater, so a range starting exactly where the previous one ended fails:
          // touching ranges must have been merged.
          ASSERT_GT(range.start(), previous_end);
        }
        first = false;
        previous_end = range.end();
        for (std::uint64_t i = range.start(); i < range.end(); ++i) covered[i] = true;
      }
      ASSERT_EQ(covered, bits);
    }
  }
}

// subtract returns the pieces of r outside the argument, from 0 to 2 of them: two for a hole in
// the middle, one for a cut at either end, none when fully covered.
TEST(Range, SubtractGivesTheUncoveredPieces) {
  const Range<> r(0, 10);
  EXPECT_EQ(r.subtract({3, 5}), (Ranges{{0, 3}, {5, 10}}));
  EXPECT_EQ(r.subtract({0, 10}), Ranges{});
  EXPECT_EQ(r.subtract({10, 20}), (Ranges{{0, 10}}));  // touching is not overlapping
  EXPECT_EQ(r.subtract({0, 4}), (Ranges{{4, 10}}));
  EXPECT_EQ(r.subtract({6, 30}), (Ranges{{0, 6}}));
  EXPECT_EQ(Range<>(5, 8).subtract({0, 100}), Ranges{});
}

TEST(Range, OverlapsOnlyWhereTheyShareAPosition) {
  const Range<> r(10, 20);
  const struct {
    Range<> other;
    bool overlaps;
  } cases[] = {
      {{15, 16}, true}, {{0, 11}, true},   {{19, 30}, true},  {{0, 100}, true},
      {{0, 10}, false}, {{20, 30}, false}, {{15, 15}, false},  // touching, or empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug::debug(c.other));
    EXPECT_EQ(r.overlaps(c.other), c.overlaps);
    EXPECT_EQ(c.other.overlaps(r), c.overlaps);
  }
}

TEST(Range, ShiftBackward) {
  EXPECT_EQ(Range<>(100, 200).shift_backward(100), Range<>(0, 100));
  EXPECT_EQ(Range<>(100, 200).shift_backward(0), Range<>(100, 200));
  EXPECT_EQ(panic_text([] { Range<>(100, 200).shift_backward(101); }),
            "Range is too small (Range(100, 200)) to shift backward by 101");
}

TEST(Range, InvertedOrOverflowingRangesPanic) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A start after the end panics; start equal to end is allowed and gives an empty range.
  EXPECT_EQ(panic_text([] { Range<>(5, 4); }), "start must be less than end: 5 > 4");
  EXPECT_EQ(panic_text([] { RangeSet().add_and_get_differences(9, 3); }),
            "start must be less than end: 9 > 3");
  // RangeSet's add and remove check their bounds the same way before changing anything.
  EXPECT_EQ(panic_text([] { RangeSet().remove(9, 3); }), "start must be less than end: 9 > 3");
  // The end of [max, max + 2) wraps to 1: reported, never used.
  EXPECT_EQ(panic_text([] { Range<>::with_len(kMax, 2); }),
            "start must be less than end: 18446744073709551615 > 1");
  // kMax - 1 plus 1 is exactly kMax, so the end still fits.
  EXPECT_EQ(Range<>::with_len(kMax - 1, 1), Range<>(kMax - 1, kMax));
  // A zero length at kMax gives end kMax with no wrap, an empty range.
  EXPECT_EQ(Range<>::with_len(kMax, 0).len(), 0u);
}

TEST(Range, DebugForms) {
  EXPECT_EQ(debug::debug(Range<>(0, 10)), "Range(0, 10)");
  // A set prints its ranges in order inside "RangeSet { ranges: [...] }", with "[]" when empty.
  EXPECT_EQ(debug::debug(make_set({{0, 10}})), "RangeSet { ranges: [Range(0, 10)] }");
  EXPECT_EQ(debug::debug(make_set({{0, 10}, {20, 30}})),
            "RangeSet { ranges: [Range(0, 10), Range(20, 30)] }");
  EXPECT_EQ(debug::debug(RangeSet()), "RangeSet { ranges: [] }");
}

TEST(Range, OfFileOffsets) {
  using types::FileOffset;
  using FileRange = Range<FileOffset>;
  // Range also works over FileOffset: bounds print as FileOffset(n), while len and the
  // shift_backward amount are plain integers.
  const FileRange page(FileOffset{0}, FileOffset{32768});
  EXPECT_EQ(debug::debug(page), "Range(FileOffset(0), FileOffset(32768))");
  EXPECT_EQ(page.len(), 32768u);
  EXPECT_EQ(page.subtract(FileRange(FileOffset{100}, FileOffset{200})),
            (std::vector<FileRange>{{FileOffset{0}, FileOffset{100}}, {FileOffset{200}, FileOffset{32768}}}));
  EXPECT_EQ(FileRange(FileOffset{32768}, FileOffset{65536}).shift_backward(32768), page);
  EXPECT_EQ(panic_text([] { FileRange(FileOffset{5}, FileOffset{4}); }),
            "start must be less than end: FileOffset(5) > FileOffset(4)");
  EXPECT_EQ(panic_text([&] { page.shift_backward(1); }),
            "Range is too small (Range(FileOffset(0), FileOffset(32768))) to shift backward by 1");
}

}  // namespace
}  // namespace sollan_common::bytes
