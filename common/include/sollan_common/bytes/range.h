#pragma once
// The bookkeeping of which bytes a buffer holds: `Range`, a half-open interval [start, end), and
// `RangeSet`, a sorted set of disjoint intervals that reports exactly which parts of an added interval
// were new. Sparse buffers, chain buffers and the cache's dirty-page tracking are built on them.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace sollan_common::bytes {

// A position of a range: a plain unsigned 64-bit number, or a 64-bit strong type (a file offset) that
// exposes its number as `value` and has a debug form.
template <class T>
concept RangePosition = std::same_as<T, std::uint64_t> || requires(T position) {
  requires std::totally_ordered<T>;
  requires debug::detail::HasDebugFmt<T>;
  { position.value } -> std::same_as<std::uint64_t&>;
  T{std::uint64_t{0}};
};

namespace detail {

template <RangePosition T>
constexpr std::uint64_t position_value(const T& position) {
  if constexpr (std::same_as<T, std::uint64_t>) {
    return position;
  } else {
    return position.value;
  }
}

template <RangePosition T>
constexpr T make_position(std::uint64_t value) {
  if constexpr (std::same_as<T, std::uint64_t>) {
    return value;
  } else {
    return T{value};
  }
}

}  // namespace detail

template <RangePosition T = std::uint64_t>
class Range {
 public:
  Range() = default;

  // An end below the start is a caller's broken invariant and panics.
  Range(T start, T end) : start_(start), end_(end) {
    if (end < start) panic_inverted(start, end);
  }

  // [start, start + length); an end that does not fit in 64 bits panics with the order message, showing
  // the wrapped end, so that no caller ever works on a silently wrapped interval.
  static Range with_len(T start, std::uint64_t length) {
    const std::uint64_t first = detail::position_value(start);
    const std::uint64_t last = first + length;
    if (last < first) panic_inverted(start, detail::make_position<T>(last));
    return Range(start, detail::make_position<T>(last));
  }

  T start() const noexcept { return start_; }
  T end() const noexcept { return end_; }
  std::uint64_t len() const noexcept { return detail::position_value(end_) - detail::position_value(start_); }
  bool empty() const noexcept { return start_ == end_; }

  // Whether `other` lies wholly inside this range (an empty range at either end counts as inside).
  bool contains(const Range& other) const noexcept { return start_ <= other.start_ && other.end_ <= end_; }
  // Whether some position lies in both: ranges that only touch do not overlap, nor does an empty one.
  bool overlaps(const Range& other) const noexcept {
    return std::max(start_, other.start_) < std::min(end_, other.end_);
  }

  // Both ends moved down by `n`; the range must start at or above `n`.
  Range shift_backward(std::uint64_t n) const {
    if (detail::position_value(start_) < n)
      panic("Range is too small ({}) to shift backward by {}", debug::debug(*this), n);
    return Range(detail::make_position<T>(detail::position_value(start_) - n),
                 detail::make_position<T>(detail::position_value(end_) - n));
  }

  // The parts of this range that `other` does not cover, in ascending order: none, one or two. Ranges
  // that only touch do not overlap, so this range comes back whole.
  std::vector<Range> subtract(const Range& other) const {
    std::vector<Range> pieces;
    if (start_ < other.end_ && other.start_ < end_) {
      if (start_ < other.start_) pieces.push_back(Range(start_, other.start_));
      if (other.end_ < end_) pieces.push_back(Range(other.end_, end_));
    } else {
      pieces.push_back(*this);
    }
    return pieces;
  }

  friend bool operator==(const Range&, const Range&) = default;

 private:
  [[noreturn]] static void panic_inverted(const T& start, const T& end) {
    panic("start must be less than end: {} > {}", debug::debug(start), debug::debug(end));
  }

  T start_{};
  T end_{};
};

// Range(0, 10); Range(FileOffset(0), FileOffset(32768)) for file offsets.
template <RangePosition T>
void debug_fmt(std::string& out, const Range<T>& range) {
  debug::TupleWriter(out, "Range").field(range.start()).field(range.end()).finish();
}

// Sorted by start, pairwise disjoint, and never two touching ranges: adding merges what touches. Empty
// intervals are neither added nor removed (both are no-ops).
class RangeSet {
 public:
  RangeSet() = default;

  // Adds [start, end) and returns the parts of it that were not in the set before, in ascending order;
  // their total length is what the set gained. An end below the start panics.
  std::vector<Range<>> add_and_get_differences(std::uint64_t start, std::uint64_t end);

  // Takes [start, end) out of the set, splitting a range that straddles it. An end below the start panics.
  void remove(std::uint64_t start, std::uint64_t end);

  // Whether one range of the set holds all of `range`; an empty range is always held.
  bool contains(const Range<>& range) const;

  std::span<const Range<>> ranges() const noexcept { return ranges_; }

  friend bool operator==(const RangeSet&, const RangeSet&) = default;

 private:
  std::vector<Range<>> ranges_;
};

// RangeSet { ranges: [Range(0, 10)] }
void debug_fmt(std::string& out, const RangeSet& set);

}  // namespace sollan_common::bytes
