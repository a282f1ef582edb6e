#pragma once
// The two plain byte containers under the buffers, the frame codec and the protocol messages: `Bytes`,
// an immutable byte string shared by reference count whose sub-ranges share its storage, and `BytesMut`,
// a growable buffer that is appended at the back and consumed from the front.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "sollan_common/bytes/range.h"
#include "sollan_common/bytes/sparse.h"

namespace sollan_common::bytes {

// Copies share the storage; `clone_range` cuts a sub-range without copying. Always full over
// [0, len), so it is a sparse buffer whose one filled range is all of it.
class Bytes {
 public:
  Bytes() = default;
  // Takes the vector's storage over without copying.
  explicit Bytes(std::vector<std::uint8_t> bytes);
  static Bytes copy_from(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint64_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + len_; }

  // The bytes [start, end) sharing this storage. An end below the start, or beyond the length, panics.
  Bytes clone_range(std::uint64_t start, std::uint64_t end) const;
  Range<> get_range() const noexcept { return Range<>(0, len_); }

  // Whether [start, start + length) lies within [0, len): an empty interval beyond the end is not full.
  bool is_range_full(std::uint64_t start, std::uint64_t length) const {
    return Range<>::with_len(start, length).end() <= len_;
  }
  RangeSet get_filled_ranges() const;

  template <ByteWriter W>
  std::size_t write_into(Range<> range, W& writer) const {
    if (!is_range_full(range.start(), range.len())) detail::panic_range_not_full();
    return writer.write(std::span<const std::uint8_t>(data_ + range.start(), range.len()));
  }

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::uint64_t len)
      : owner_(std::move(owner)), data_(data), len_(len) {}

  std::shared_ptr<const void> owner_;  // keeps the storage alive; empty for the empty string
  const std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
};

static_assert(SparseBuffer<Bytes> && ContiguousBuffer<Bytes>);

// Bytes(len=5)
void debug_fmt(std::string& out, const Bytes& bytes);

// Bytes live in [head, head + len) of one allocation: appending writes behind them, `advance` consumes
// from the front, and growing first slides the live bytes back to the start of the allocation, so a
// buffer that is drained as fast as it is filled never reallocates.
class BytesMut {
 public:
  BytesMut() = default;
  static BytesMut with_capacity(std::size_t capacity);

  const std::uint8_t* data() const noexcept { return storage_.get() + head_; }
  std::uint8_t* data() noexcept { return storage_.get() + head_; }
  std::size_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  // The size of the allocation; consumed front bytes are reclaimed when the buffer next grows.
  std::size_t capacity() const noexcept { return capacity_; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + len_; }

  // Drops every byte, keeping the allocation.
  void clear() noexcept { head_ = len_ = 0; }
  // Makes room for at least `additional` more bytes behind the live ones.
  void reserve(std::size_t additional);
  void append(std::span<const std::uint8_t> bytes);
  // Appends an unsigned integer in little-endian byte order.
  template <class T>
  requires std::is_unsigned_v<T>
  void append_le(T value) {
    std::uint8_t encoded[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) encoded[i] = static_cast<std::uint8_t>(value >> (8 * i));
    append(encoded);
  }

  // The uninitialised room behind the live bytes, for a reader to fill; `commit` then makes the first
  // `count` bytes of it live. Committing more than the room panics.
  std::span<std::uint8_t> spare_capacity() noexcept {
    return std::span<std::uint8_t>(storage_.get() + head_ + len_, capacity_ - head_ - len_);
  }
  void commit(std::size_t count);
  // Consumes `count` bytes from the front; more than the length panics.
  void advance(std::size_t count);

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

}  // namespace sollan_common::bytes
