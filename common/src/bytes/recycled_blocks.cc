/*
 * Keeps a byte-capped pool of cleared vectors for reuse, guarded by a mutex. give_back keeps a
 * block only if it is at least kSmallest and fits under kept_bytes. take returns a kept block
 * whose capacity lies between size and about twice size, or an empty one.
 */
#include "sollan_common/bytes/recycled_blocks.h"

#include <algorithm>
#include <utility>

namespace sollan_common::bytes {

RecycledBlocks::RecycledBlocks(std::size_t kept_bytes) : kept_bytes_(kept_bytes) {
  // Keeping a block never allocates: at most this many fit in the kept bytes.
  kept_.reserve(kept_bytes / kSmallest);
}

RecycledBlocks::Bytes RecycledBlocks::take(std::size_t size) {
  if (size < kSmallest) return {};
  std::lock_guard lock(mutex_);
  auto fits = std::find_if(kept_.begin(), kept_.end(), [size](const Bytes& block) {
    // Example: for size 1000, capacities 1000 through 2001 fit because of integer halving, while
    // 2002 does not.
    return block.capacity() >= size && block.capacity() / 2 <= size;
  });
  if (fits == kept_.end()) return {};
  // Swapping with the last element turns removal into pop_back; the order of kept blocks is not
  // preserved.
  std::swap(*fits, kept_.back());
  Bytes taken = std::move(kept_.back());
  kept_.pop_back();
  held_ -= taken.capacity();
  return taken;
}

void RecycledBlocks::give_back(Bytes block) noexcept {
  if (block.capacity() < kSmallest) return;
  std::lock_guard lock(mutex_);
  if (held_ + block.capacity() > kept_bytes_) return;
  block.clear();
  held_ += block.capacity();
  kept_.push_back(std::move(block));
}

std::size_t RecycledBlocks::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace sollan_common::bytes
