#pragma once
// File data whose bytes may be only partly present. The interfaces: a `SparseBuffer` knows which of its
// ranges are filled and writes a full range into a `ByteWriter`; a `SparseBufferMut` lays bytes over what
// is there or only into its gaps; a `ContiguousBuffer` holds one range and cuts sub-ranges of itself.
// `OwnedSparseBuffer` is the fixed-capacity buffer behind every cached page.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sollan_common/bytes/range.h"
#include "sollan_common/crc.h"

namespace sollan_common::bytes {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "buffer positions are used as memory sizes");

// An output of `write_into`: takes bytes in order and says how many it accepted.
template <class W>
concept ByteWriter = requires(W& writer, std::span<const std::uint8_t> bytes) {
  { writer.write(bytes) } -> std::same_as<std::size_t>;
};

// Copies to the front of a byte slice and advances past what it copied; a slice that is too small takes
// what fits, so the caller sees a short count.
class SliceWriter {
 public:
  explicit SliceWriter(std::span<std::uint8_t> destination) noexcept : remaining_(destination) {}

  std::size_t write(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t count = std::min(bytes.size(), remaining_.size());
    if (count != 0) std::memcpy(remaining_.data(), bytes.data(), count);
    remaining_ = remaining_.subspan(count);
    return count;
  }

  std::span<std::uint8_t> remaining() const noexcept { return remaining_; }

 private:
  std::span<std::uint8_t> remaining_;
};

// Appends to a byte vector; it takes every byte.
class AppendWriter {
 public:
  explicit AppendWriter(std::vector<std::uint8_t>& destination) noexcept : destination_(destination) {}

  std::size_t write(std::span<const std::uint8_t> bytes) {
    destination_.insert(destination_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }

 private:
  std::vector<std::uint8_t>& destination_;
};

// A running CRC-64 that every write continues over the bytes it is given, so a buffer, or a chain piece by
// piece, is checksummed without being copied. It takes every byte.
class Crc64Accumulator {
 public:
  explicit Crc64Accumulator(std::uint64_t crc = 0) noexcept : crc_(crc) {}

  std::size_t write(std::span<const std::uint8_t> bytes) {
    crc_ = crc::crc64_ecma_refl_with_init(crc_, bytes);
    return bytes.size();
  }

  std::uint64_t value() const noexcept { return crc_; }

 private:
  std::uint64_t crc_;
};

template <class B>
concept SparseBuffer = requires(const B& buffer, Range<> range, SliceWriter& writer, std::uint64_t n) {
  { buffer.write_into(range, writer) } -> std::same_as<std::size_t>;
  { buffer.is_range_full(n, n) } -> std::same_as<bool>;
  { buffer.get_filled_ranges() } -> std::same_as<RangeSet>;
  { buffer.len() } -> std::same_as<std::uint64_t>;
};

template <class B>
concept SparseBufferMut = requires(B& buffer, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  buffer.write_over(offset, bytes);
  buffer.write_under(offset, bytes);
};

template <class B>
concept ContiguousBuffer = requires(const B& buffer, std::uint64_t n) {
  { buffer.get_range() } -> std::same_as<Range<>>;
  { buffer.clone_range(n, n) } -> std::same_as<B>;
};

// The one static block of zero bytes from which gaps and zero pieces are read; it bounds a single zero
// copy.
inline constexpr std::size_t kZeroBlockSize = 1 << 20;
std::span<const std::uint8_t, kZeroBlockSize> zero_block() noexcept;

// Feeds `length` zero bytes to `writer`, at most one zero block per write, until the writer takes less
// than it is given. Returns the count the writer accepted.
template <ByteWriter W>
std::size_t write_zeros(std::uint64_t length, W& writer) {
  std::size_t written = 0;
  while (length != 0) {
    const std::size_t step = std::min<std::uint64_t>(length, kZeroBlockSize);
    const std::size_t accepted = writer.write(zero_block().first(step));
    written += accepted;
    if (accepted < step) break;
    length -= step;
  }
  return written;
}

namespace detail {

// The panic of a read of a range that is not wholly filled.
[[noreturn]] void panic_range_not_full();

// The interval [offset, offset + length) of a write into a buffer of `capacity` bytes. An end that
// overflows panics with the order message; an end beyond the capacity panics with the capacity message.
// Callers check this before they touch any state, so a panicking write changes nothing.
Range<> checked_write_range(std::uint64_t offset, std::size_t length, std::uint64_t capacity);

}  // namespace detail

// A fixed-capacity page: storage of exactly `capacity` bytes, zero at creation, and the set of filled
// ranges. Invariant: every filled range lies within [0, capacity); bytes outside them are zero until
// written. Copying copies the storage; a moved-from buffer is empty with capacity 0.
class OwnedSparseBuffer {
 public:
  explicit OwnedSparseBuffer(std::uint64_t capacity);
  OwnedSparseBuffer(const OwnedSparseBuffer& other);
  OwnedSparseBuffer& operator=(const OwnedSparseBuffer& other);
  OwnedSparseBuffer(OwnedSparseBuffer&& other) noexcept;
  OwnedSparseBuffer& operator=(OwnedSparseBuffer&& other) noexcept;
  ~OwnedSparseBuffer() = default;

  // Stores the bytes at `offset`; where the range was already filled, the new bytes win.
  void write_over(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Stores only the parts of the range that were not filled; filled bytes keep their old value.
  void write_under(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // Hands the bytes of `range` to `writer`; the range must be full.
  template <ByteWriter W>
  std::size_t write_into(Range<> range, W& writer) const {
    if (!is_range_full(range.start(), range.len())) detail::panic_range_not_full();
    return writer.write(std::span<const std::uint8_t>(storage_.get() + range.start(), range.len()));
  }

  // True for length 0; otherwise whether one filled range holds all of [start, start + length).
  bool is_range_full(std::uint64_t start, std::uint64_t length) const;
  RangeSet get_filled_ranges() const { return ranges_; }
  // The number of filled bytes, not the capacity.
  std::uint64_t len() const;
  std::uint64_t capacity() const noexcept { return capacity_; }

 private:
  RangeSet ranges_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint64_t capacity_;
};

static_assert(SparseBuffer<OwnedSparseBuffer> && SparseBufferMut<OwnedSparseBuffer>);

}  // namespace sollan_common::bytes
