/*
 * Implements Bytes, an immutable view into storage held by a shared owner, so slices share memory.
 * It also implements BytesMut, a growable buffer whose live bytes sit at storage_[head_, head_ +
 * len_). advance consumes from the front by moving head_, and reserve either reclaims that
 * consumed space or reallocates.
 */
#include "sollan_common/bytes/bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sollan_common::bytes {

Bytes::Bytes(std::vector<std::uint8_t> bytes) {
  // An empty vector gives an empty Bytes with no owner.
  if (bytes.empty()) return;
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::copy_from(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Bytes();
  // for_overwrite skips zeroing because memcpy fills every byte next.
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  const std::uint8_t* data = storage.get();
  return Bytes(std::move(storage), data, bytes.size());
}

Bytes Bytes::clone_range(std::uint64_t start, std::uint64_t end) const {
  const Range<> range(start, end);
  if (range.end() > len_) panic("range end {} is out of range for Bytes of length {}", range.end(), len_);
  if (range.empty()) return Bytes();
  // The slice shares the owner, so no bytes are copied.
  return Bytes(owner_, data_ + range.start(), range.len());
}

RangeSet Bytes::get_filled_ranges() const {
  RangeSet filled;
  // All of 0..len is filled, so the set holds one range, or none when empty.
  filled.add_and_get_differences(0, len_);
  return filled;
}

void debug_fmt(std::string& out, const Bytes& bytes) {
  fmt::format_to(std::back_inserter(out), "Bytes(len={})", bytes.len());
}

BytesMut BytesMut::with_capacity(std::size_t capacity) {
  BytesMut buffer;
  buffer.reserve(capacity);
  return buffer;
}

void BytesMut::reserve(std::size_t additional) {
  if (capacity_ - head_ - len_ >= additional) return;
  // Caps the request at half of SIZE_MAX minus len_ before any sum is formed.
  if (additional > SIZE_MAX / 2 - len_) panic("BytesMut cannot grow by {} bytes beyond {}", additional, len_);
  if (capacity_ - len_ >= additional) {
    // Enough room once the consumed front is reclaimed.
    if (len_ != 0) std::memmove(storage_.get(), storage_.get() + head_, len_);
    head_ = 0;
    return;
  }
  // Grows to at least double. Example: capacity 16 holding 10, with 20 more requested, gives
  // max(30, 32) = 32.
  const std::size_t capacity = std::max(len_ + additional, capacity_ * 2);
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (len_ != 0) std::memcpy(storage.get(), storage_.get() + head_, len_);
  storage_ = std::move(storage);
  capacity_ = capacity;
  head_ = 0;
}

void BytesMut::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(storage_.get() + head_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void BytesMut::commit(std::size_t count) {
  if (count > capacity_ - head_ - len_) {
    panic("cannot commit {} bytes into {} bytes of spare capacity", count, capacity_ - head_ - len_);
  }
  len_ += count;
}

void BytesMut::advance(std::size_t count) {
  if (count > len_) panic("cannot advance {} bytes past the {} bytes held", count, len_);
  len_ -= count;
  // Draining to empty resets head_, so the whole capacity is free again.
  head_ = len_ == 0 ? 0 : head_ + count;
}

}  // namespace sollan_common::bytes
