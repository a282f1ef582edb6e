/*
 * Implements OwnedSparseBuffer, a fixed-capacity byte array paired with a RangeSet recording which
 * bytes have been written. write_over overwrites a range and marks it. write_under fills only the
 * gaps not yet written, using the differences that add_and_get_differences returns. Both check the
 * range against capacity first and panic past it. A shared static block of zeros is exposed
 * through zero_block.
 */
#include "sollan_common/bytes/sparse.h"

#include <algorithm>

namespace sollan_common::bytes {

namespace {

// Zero-initialised static storage: untouched, its pages are all the one zero page, so reading it stays in
// cache whatever its length.
const std::uint8_t zero_storage[kZeroBlockSize] = {};

std::unique_ptr<std::uint8_t[]> zeroed_storage(std::uint64_t capacity) {
  // Value-initialised, so unwritten bytes read as zero.
  return std::make_unique<std::uint8_t[]>(capacity);
}

}  // namespace

std::span<const std::uint8_t, kZeroBlockSize> zero_block() noexcept {
  return std::span<const std::uint8_t, kZeroBlockSize>(zero_storage, kZeroBlockSize);
}

namespace detail {

void panic_range_not_full() {
  panic("assertion failed: self.is_range_full(range.start, range.len())");
}

Range<> checked_write_range(std::uint64_t offset, std::size_t length, std::uint64_t capacity) {
  const Range<> range = Range<>::with_len(offset, length);
  // Example: offset 10 with length 6 on capacity 15 gives end 16 > 15 and panics; an end equal to
  // capacity is allowed.
  if (range.end() > capacity) panic("Operation would exceed buffer capacity");
  return range;
}

}  // namespace detail

OwnedSparseBuffer::OwnedSparseBuffer(std::uint64_t capacity)
    : storage_(zeroed_storage(capacity)), capacity_(capacity) {}

OwnedSparseBuffer::OwnedSparseBuffer(const OwnedSparseBuffer& other)
    : ranges_(other.ranges_),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(other.capacity_)),
      capacity_(other.capacity_) {
  // Copies the whole storage, filled or not; the copy is skipped at zero capacity.
  if (capacity_ != 0) std::memcpy(storage_.get(), other.storage_.get(), capacity_);
}

OwnedSparseBuffer& OwnedSparseBuffer::operator=(const OwnedSparseBuffer& other) {
  // Built on the copy constructor plus move assignment, so a throwing copy leaves this buffer
  // unchanged.
  if (this != &other) *this = OwnedSparseBuffer(other);
  return *this;
}

OwnedSparseBuffer::OwnedSparseBuffer(OwnedSparseBuffer&& other) noexcept
    : ranges_(std::exchange(other.ranges_, RangeSet())),
      storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)) {}

OwnedSparseBuffer& OwnedSparseBuffer::operator=(OwnedSparseBuffer&& other) noexcept {
  ranges_ = std::exchange(other.ranges_, RangeSet());
  storage_ = std::move(other.storage_);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void OwnedSparseBuffer::write_over(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const Range<> range = detail::checked_write_range(offset, bytes.size(), capacity_);
  ranges_.add_and_get_differences(range.start(), range.end());
  if (!bytes.empty()) std::memcpy(storage_.get() + offset, bytes.data(), bytes.size());
}

void OwnedSparseBuffer::write_under(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const Range<> range = detail::checked_write_range(offset, bytes.size(), capacity_);
  for (const Range<>& gap : ranges_.add_and_get_differences(range.start(), range.end())) {
    // Each gap is copied from the matching offset in bytes. Example: offset 4 with 8 bytes and
    // [6,9) already filled copies bytes[0,2) to 4 and bytes[5,8) to 9.
    std::memcpy(storage_.get() + gap.start(), bytes.data() + (gap.start() - offset), gap.len());
  }
}

bool OwnedSparseBuffer::is_range_full(std::uint64_t start, std::uint64_t length) const {
  // A zero length counts as full at any offset.
  return length == 0 || ranges_.contains(Range<>::with_len(start, length));
}

std::uint64_t OwnedSparseBuffer::len() const {
  std::uint64_t filled = 0;
  // Sums range lengths, so len is the count of filled bytes, not the capacity.
  for (const Range<>& range : ranges_.ranges()) filled += range.len();
  return filled;
}

}  // namespace sollan_common::bytes
