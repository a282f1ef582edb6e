#pragma once
// Attachments on both sides of a connection: the outgoing attachment that reads file data straight from
// page snapshots into a frame, and the received attachments of a message, which live in memory lent by
// the client's arena until the last reference to them goes.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sollan_common/allocator/arena.h"
#include "sollan_common/bytes/chain.h"
#include "sollan_common/debug.h"
#include "sollan_common/network/frame.h"
#include "sollan_common/panic.h"

namespace sollan_common::network {

// The client's outgoing attachment: the bytes of a chain of buffer pieces (views of page snapshots, in a
// commit), read straight from the pieces' storage into the frame when it is written, so file data is
// copied once on its way to the socket. Gaps and zero pieces travel as zeros. Its length is the chain's.
template <bytes::ViewableBuffer B>
class Attachment {
 public:
  explicit Attachment(bytes::ChainBuffer<B> buffer) : buffer_(std::move(buffer)), length_(buffer_.len()) {}

  std::uint64_t length() const noexcept { return length_; }
  const bytes::ChainBuffer<B>& buffer() const noexcept { return buffer_; }

  // `destination` must be exactly `length()` bytes.
  void copy_to(std::span<std::uint8_t> destination) const {
    if (destination.size() != length_) {
      panic("attachment of {} bytes copied into {} bytes", length_, destination.size());
    }
    std::uint64_t cursor = 0;
    for (const bytes::OffsetBuffer<B>& entry : buffer_.items()) {
      if (entry.offset != cursor) std::memset(destination.data() + cursor, 0, entry.offset - cursor);
      const std::uint64_t length = entry.item.len();
      bytes::SliceWriter writer(destination.subspan(entry.offset, length));
      entry.item.write_into(bytes::Range<>(0, length), writer);
      cursor = entry.offset + length;
    }
  }

 private:
  bytes::ChainBuffer<B> buffer_;
  std::uint64_t length_;
};

// A block of memory that holds the attachments of one received message; shared by every reference to
// them and given back when the last goes.
template <class B>
concept AttachmentBlock = requires(B& block) {
  { block.bytes() } -> std::same_as<std::span<std::uint8_t>>;
};

// One attachment that can outlive its message.
template <AttachmentBlock Block>
class ArcAttachment {
 public:
  ArcAttachment(std::shared_ptr<Block> block, std::size_t start, std::size_t end)
      : block_(std::move(block)), start_(start), end_(end) {}
  std::span<const std::uint8_t> get() const { return block_->bytes().subspan(start_, end_ - start_); }

 private:
  std::shared_ptr<Block> block_;
  std::size_t start_;
  std::size_t end_;
};

// The attachments of one received message: ranges of one shared block, in frame order.
template <AttachmentBlock Block>
class SharedDecodedAttachments {
 public:
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  SharedDecodedAttachments(std::shared_ptr<Block> block, Ranges ranges)
      : block_(std::move(block)), ranges_(std::move(ranges)) {}

  std::size_t size() const { return ranges_.size(); }
  const Ranges& ranges() const { return ranges_; }
  // The index must be below size(); callers check the count first.
  ArcAttachment<Block> get_owned(std::size_t index) const {
    if (index >= ranges_.size()) panic("attachment index {} out of {}", index, ranges_.size());
    return ArcAttachment<Block>(block_, ranges_[index].first, ranges_[index].second);
  }

  friend void debug_fmt(std::string& out, const SharedDecodedAttachments& value) {
    debug::StructWriter(out, "SharedDecodedAttachments").field("ranges", value.ranges_).finish();
  }

 private:
  std::shared_ptr<Block> block_;
  Ranges ranges_;
};

// Where a decoder takes the memory blocks for attachments: `allocate_one` waits while none is free.
template <class S>
concept AttachmentBlockSource = AttachmentBlock<typename S::Block> && requires(S& source) {
  { source.allocate_one() } -> std::same_as<boost::asio::awaitable<typename S::Block>>;
};

using AttachmentMemory = std::vector<std::uint8_t>;

// One block of the arena, lent to the attachments of one received message.
class ArenaBlock {
 public:
  explicit ArenaBlock(allocator::ItemGuard<AttachmentMemory> guard) : guard_(std::move(guard)) {}

  std::span<std::uint8_t> bytes() noexcept { return *guard_; }

  // ArenaBlock(len=2097152): the contents would be megabytes of text.
  friend void debug_fmt(std::string& out, const ArenaBlock& block);

 private:
  allocator::ItemGuard<AttachmentMemory> guard_;
};

// The client's attachment memory: a fixed number of 2 MiB blocks, all made (zero-filled) at once and handed
// out zeroed again every time they are lent, so received data never allocates and the blocks bound what
// received attachments can hold. A decoder that needs a block while all are lent waits its turn.
class ArenaBlockSource {
 public:
  using Block = ArenaBlock;

  explicit ArenaBlockSource(std::size_t block_count);

  boost::asio::awaitable<Block> allocate_one();

 private:
  std::shared_ptr<allocator::ArenaAllocator<AttachmentMemory>> arena_;
};

static_assert(AttachmentBlockSource<ArenaBlockSource>);

}  // namespace sollan_common::network
