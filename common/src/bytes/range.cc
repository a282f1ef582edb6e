/*
 * Implements RangeSet, a sorted vector of non-overlapping half-open ranges in which touching
 * ranges are merged on add. add_and_get_differences merges a new range in and returns the parts
 * that were not covered before. remove cuts a range out, keeping up to two leftover pieces.
 * contains binary-searches on range starts. splice applies each update with a single move of the
 * vector's tail.
 */
#include "sollan_common/bytes/range.h"

#include <algorithm>
#include <cstddef>

namespace sollan_common::bytes {

namespace {

// Index of the first range whose start is at or above `position`.
std::size_t lower_bound_by_start(const std::vector<Range<>>& ranges, std::uint64_t position) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), position,
                             [](const Range<>& range, std::uint64_t value) { return range.start() < value; });
  return static_cast<std::size_t>(it - ranges.begin());
}

// Replaces ranges[first, last) by `replacement`, moving the tail once.
void splice(std::vector<Range<>>& ranges, std::size_t first, std::size_t last,
            std::span<const Range<>> replacement) {
  const auto begin = ranges.begin() + static_cast<std::ptrdiff_t>(first);
  // The overlapping part is overwritten in place, then the vector shrinks or grows by the size
  // difference.
  const std::size_t overwritten = std::min(last - first, replacement.size());
  std::copy_n(replacement.begin(), overwritten, begin);
  if (replacement.size() < last - first) {
    ranges.erase(begin + static_cast<std::ptrdiff_t>(overwritten),
                 ranges.begin() + static_cast<std::ptrdiff_t>(last));
  } else {
    ranges.insert(begin + static_cast<std::ptrdiff_t>(overwritten), replacement.begin() + overwritten,
                  replacement.end());
  }
}

}  // namespace

std::vector<Range<>> RangeSet::add_and_get_differences(std::uint64_t a, std::uint64_t b) {
  const Range<> added(a, b);
  std::vector<Range<>> differences;
  if (added.empty()) return differences;

  std::size_t scan = lower_bound_by_start(ranges_, a);
  // Steps back to a range that ends at or after a, since it overlaps or touches the new one and
  // must be merged.
  if (scan > 0 && ranges_[scan - 1].end() >= a) --scan;
  const std::size_t first = scan;

  std::uint64_t cursor = a;
  std::uint64_t merged_end = b;
  // Example: with [0,5) and [8,12), adding [3,10) starts at [0,5) and moves the cursor to 5. [5,8)
  // is then recorded as a difference and the cursor becomes 12. The result is [0,12) with
  // differences {[5,8)}.
  for (; scan < ranges_.size() && ranges_[scan].start() <= merged_end; ++scan) {
    const Range<>& range = ranges_[scan];
    // Differences are clipped to b, since merged_end may already reach past it.
    if (cursor < range.start()) differences.push_back(Range<>(cursor, std::min(range.start(), b)));
    cursor = std::max(cursor, range.end());
    merged_end = std::max(merged_end, range.end());
  }
  if (cursor < b) differences.push_back(Range<>(cursor, b));

  // When no existing range was touched, the merged range is just the new one, inserted at first.
  const std::uint64_t merged_start = scan == first ? a : std::min(a, ranges_[first].start());
  const Range<> merged(merged_start, merged_end);
  splice(ranges_, first, scan, std::span(&merged, 1));
  return differences;
}

void RangeSet::remove(std::uint64_t a, std::uint64_t b) {
  const Range<> removed(a, b);
  if (removed.empty()) return;

  std::size_t first = lower_bound_by_start(ranges_, a);
  // Unlike add, a range ending exactly at a is kept, since removal does not reach it.
  if (first > 0 && ranges_[first - 1].end() > a) --first;
  if (first == ranges_.size() || ranges_[first].start() >= b) return;

  std::size_t last = first;
  while (last < ranges_.size() && ranges_[last].start() < b) ++last;

  Range<> left_over[2];
  std::size_t count = 0;
  // At most two pieces survive: the part of the first range before a and the part of the last
  // range after b. Example: removing [3,7) from [0,10) leaves [0,3) and [7,10).
  if (ranges_[first].start() < a) left_over[count++] = Range<>(ranges_[first].start(), a);
  if (ranges_[last - 1].end() > b) left_over[count++] = Range<>(b, ranges_[last - 1].end());
  splice(ranges_, first, last, std::span<const Range<>>(left_over, count));
}

bool RangeSet::contains(const Range<>& range) const {
  if (range.empty()) return true;
  // The last range starting at or before `range` is the only one that can hold it.
  auto after = std::upper_bound(
      ranges_.begin(), ranges_.end(), range.start(),
      [](std::uint64_t value, const Range<>& candidate) { return value < candidate.start(); });
  // An empty set, or a range starting before every entry, yields false.
  return after != ranges_.begin() && std::prev(after)->contains(range);
}

void debug_fmt(std::string& out, const RangeSet& set) {
  debug::StructWriter(out, "RangeSet").field("ranges", set.ranges()).finish();
}

}  // namespace sollan_common::bytes
