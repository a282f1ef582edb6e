#pragma once
// The free numbers of the slot pool, kept as ranges: memory and work follow how fragmented the free numbers
// are (at most one range more than there are numbers held), never how many numbers the pool has, so the
// size a server announces costs nothing until requests hold its slots. Taking pops the lowest number; each
// take and return is logarithmic in the number of ranges.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace ostrel_client::service::network {

class FreeSlots {
 public:
  // Numbers 0 to end - 1, all free.
  explicit FreeSlots(std::uint32_t end = 0) { add_range(0, end); }

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::size_t range_count() const noexcept { return ranges_.size(); }
  bool contains(std::uint32_t slot) const;

  // The lowest free number, taken out. The set must not be empty.
  std::uint32_t pop_lowest();
  // Gives a held number back; a number that is already free is a broken invariant and panics.
  void insert(std::uint32_t slot);
  // Frees [start, end), which must all be held (or never handed out).
  void add_range(std::uint32_t start, std::uint32_t end);
  // Forgets every free number at or above `end`.
  void remove_from(std::uint32_t end);

  // Every free number, lowest first: for inspection only, as it costs one entry per number.
  std::vector<std::uint32_t> numbers() const;

 private:
  std::map<std::uint32_t, std::uint32_t> ranges_;  // start -> end (exclusive); disjoint, never touching
  std::size_t count_ = 0;
};

}  // namespace ostrel_client::service::network
