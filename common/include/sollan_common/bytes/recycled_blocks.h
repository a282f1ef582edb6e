#pragma once
// Large blocks of memory kept for reuse. Memory that the allocator has just mapped costs a page fault per
// page on first touch; for results that come and go at a high rate (the bytes of large reads, owned by
// whoever received them until they let go) that is most of the work. A block given back is lent again to
// a request of a similar size; up to a fixed number of bytes is kept for that, the rest is freed. Small
// blocks are left to the allocator's own free lists. Any thread may take and give back.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sollan_common::bytes {

class RecycledBlocks {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Blocks of this size or larger are kept.
  static constexpr std::size_t kSmallest = std::size_t{256} << 10;

  explicit RecycledBlocks(std::size_t kept_bytes);
  RecycledBlocks(const RecycledBlocks&) = delete;
  RecycledBlocks& operator=(const RecycledBlocks&) = delete;

  // An empty vector: a kept block whose capacity holds `size` bytes and is at most twice that, or one
  // without memory.
  Bytes take(std::size_t size);

  // Keeps `block` for a later result when it is large and there is room, else frees it.
  void give_back(Bytes block) noexcept;

  std::size_t kept_bytes() const;

 private:
  const std::size_t kept_bytes_;
  mutable std::mutex mutex_;
  std::vector<Bytes> kept_;
  std::size_t held_ = 0;
};

}  // namespace sollan_common::bytes
