/*
 * Records free slot numbers as a sorted map of half-open ranges [start, end). Ranges never
 * overlap, and ranges that touch are merged, while count_ holds the total number of free slots.
 * Taking, returning and trimming slots keep both of these true, and returning a slot that is
 * already free panics.
 */
#include "ostrel_client/service/network/free_slots.h"

#include <iterator>

#include "sollan_common/panic.h"

namespace ostrel_client::service::network {

// Only the range that starts at or below the slot can hold it. For example, with ranges [0,4) and
// [8,10), slot 5 finds [0,4), and 5 is not below 4, so it is not free.
bool FreeSlots::contains(std::uint32_t slot) const {
  auto after = ranges_.upper_bound(slot);
  if (after == ranges_.begin()) return false;
  return slot < std::prev(after)->second;
}

// Takes the first number of the lowest range and shrinks that range, or drops it once it is used
// up. It panics when no slot is free.
std::uint32_t FreeSlots::pop_lowest() {
  if (ranges_.empty()) sollan_common::panic("no free slot to take");
  auto lowest = ranges_.begin();
  const std::uint32_t slot = lowest->first;
  const std::uint32_t end = lowest->second;
  ranges_.erase(lowest);
  // The shrunken range still holds the lowest key, so begin() is the exact place to insert it.
  if (slot + 1 < end) ranges_.emplace_hint(ranges_.begin(), slot + 1, end);
  --count_;
  return slot;
}

void FreeSlots::insert(std::uint32_t slot) {
  add_range(slot, slot + 1);
}

// Panics if any slot in the range is already free. Otherwise it merges with the ranges on either
// side. For example, with [0,2) and [3,5), adding [2,3) first extends [0,2) to [0,3) and then
// joins [3,5), leaving [0,5) with count_ increased by 1. An empty range does nothing.
void FreeSlots::add_range(std::uint32_t start, std::uint32_t end) {
  if (start >= end) return;
  auto after = ranges_.upper_bound(start);
  if (after != ranges_.end() && after->first < end) {
    sollan_common::panic("slot {} given back while it is free", after->first);
  }
  if (after != ranges_.begin()) {
    auto before = std::prev(after);
    if (before->second > start) sollan_common::panic("slot {} given back while it is free", start);
    if (before->second == start) {
      // Joins the range below, and the one above when it touches that too.
      before->second = end;
      if (after != ranges_.end() && after->first == end) {
        before->second = after->second;
        ranges_.erase(after);
      }
      count_ += end - start;
      return;
    }
  }
  if (after != ranges_.end() && after->first == end) {
    const std::uint32_t joined_end = after->second;
    // after is advanced before the erase, so it remains a valid hint for the insert that follows.
    ranges_.erase(after++);
    ranges_.emplace_hint(after, start, joined_end);
  } else {
    ranges_.emplace_hint(after, start, end);
  }
  count_ += end - start;
}

// Drops every free slot at or above end. For example, with [0,4) and [6,9), remove_from(7) erases
// nothing whole, trims [6,9) to [6,7), and reduces count_ by 2.
void FreeSlots::remove_from(std::uint32_t end) {
  auto at = ranges_.lower_bound(end);
  for (auto it = at; it != ranges_.end(); ++it) count_ -= it->second - it->first;
  ranges_.erase(at, ranges_.end());
  if (ranges_.empty()) return;
  auto last = std::prev(ranges_.end());
  if (last->second > end) {
    count_ -= last->second - end;
    last->second = end;
  }
}

// Expands the ranges into each free number, in ascending order.
std::vector<std::uint32_t> FreeSlots::numbers() const {
  std::vector<std::uint32_t> all;
  all.reserve(count_);
  for (const auto& [start, end] : ranges_) {
    for (std::uint32_t slot = start; slot < end; ++slot) all.push_back(slot);
  }
  return all;
}

}  // namespace ostrel_client::service::network
