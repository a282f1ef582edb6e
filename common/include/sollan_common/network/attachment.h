#pragma once
// The attachments the client's frames carry: outgoing, a chain of buffer pieces read straight from their
// storage when the frame is written (file data is never copied beforehand); incoming, the 2 MiB memory
// blocks of the client's arena in which a decoder stores every attachment of one message.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sollan_common/allocator/arena.h"
#include "sollan_common/bytes/chain.h"
#include "sollan_common/network/raw.h"
#include "sollan_common/panic.h"

namespace sollan_common::network {

// One outgoing attachment: the chain's bytes from 0 to its length, gaps and zero pieces as zeros.
template <bytes::ViewableBuffer B>
class ChainAttachment {
 public:
  explicit ChainAttachment(bytes::ChainBuffer<B> chain) : chain_(std::move(chain)), length_(chain_.len()) {}

  std::uint64_t length() const noexcept { return length_; }
  const bytes::ChainBuffer<B>& chain() const noexcept { return chain_; }

  // `destination` must be exactly `length()` bytes.
  void copy_to(std::span<std::uint8_t> destination) const {
    if (destination.size() != length_)
      panic("attachment of {} bytes copied into {}", length_, destination.size());
    std::uint64_t cursor = 0;
    for (const bytes::OffsetBuffer<B>& entry : chain_.items()) {
      std::memset(destination.data() + cursor, 0, entry.offset - cursor);
      bytes::SliceWriter writer(destination.subspan(entry.offset, entry.item.len()));
      entry.item.write_into(bytes::Range<>(0, entry.item.len()), writer);
      cursor = entry.end();
    }
  }

 private:
  bytes::ChainBuffer<B> chain_;
  std::uint64_t length_;
};

// One block of attachment memory, lent by the arena until the last reference to its attachments goes.
class ArenaBlock {
 public:
  explicit ArenaBlock(allocator::ItemGuard<std::vector<std::uint8_t>> guard) : guard_(std::move(guard)) {}
  std::span<std::uint8_t> bytes() { return *guard_; }

 private:
  allocator::ItemGuard<std::vector<std::uint8_t>> guard_;
};

// The decoders' source of blocks: `count` blocks of the largest item size, lent in arrival order; a decoder
// that needs one while all are lent waits.
class ArenaBlockSource {
 public:
  using Block = ArenaBlock;

  explicit ArenaBlockSource(std::size_t count);

  boost::asio::awaitable<Block> allocate_one();

 private:
  std::shared_ptr<allocator::ArenaAllocator<std::vector<std::uint8_t>>> arena_;
};

static_assert(AttachmentBlockSource<ArenaBlockSource>);

}  // namespace sollan_common::network
