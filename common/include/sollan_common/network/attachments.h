#pragma once
// Attachments on both sides of a connection: the outgoing attachment that reads file data straight from
// page snapshots into a frame, and the received attachments of a message, which live in memory lent by
// the client's arena until the last reference to them goes.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sollan_common/allocator/memory_arena.h"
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

// The memory that holds the attachments of one received message; shared by every reference to them and
// given back when the last goes.
template <class B>
concept AttachmentBlock = requires(B& block) {
  { block.bytes() } -> std::same_as<std::span<std::uint8_t>>;
};

// One attachment that can outlive its message. It shows exactly the bytes received for it.
template <AttachmentBlock Block>
class ArcAttachment {
 public:
  ArcAttachment(std::shared_ptr<Block> block, std::size_t start, std::size_t end)
      : block_(std::move(block)), start_(start), end_(end) {}
  std::span<const std::uint8_t> get() const {
    if (start_ == end_) return {};  // an empty attachment has no memory
    return block_->bytes().subspan(start_, end_ - start_);
  }

 private:
  std::shared_ptr<Block> block_;
  std::size_t start_;
  std::size_t end_;
};

template <class Response, AttachmentBlock Block>
class FrameDecoder;

// The attachments of one received message: ranges of one shared block, in frame order. A message whose
// attachments are all empty has no block.
template <AttachmentBlock Block>
class SharedDecodedAttachments {
 public:
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  SharedDecodedAttachments(std::shared_ptr<Block> block, Ranges ranges)
      : block_(std::move(block)), ranges_(std::move(ranges)) {}

  std::size_t size() const { return ranges_.size(); }
  const Ranges& ranges() const { return ranges_; }
  // The bytes of all the attachments together.
  std::size_t byte_count() const {
    std::size_t bytes = 0;
    for (const auto& [start, end] : ranges_) bytes += end - start;
    return bytes;
  }
  // The index must be below size(); callers check the count first.
  ArcAttachment<Block> get_owned(std::size_t index) const {
    if (index >= ranges_.size()) panic("attachment index {} out of {}", index, ranges_.size());
    return ArcAttachment<Block>(block_, ranges_[index].first, ranges_[index].second);
  }

  friend void debug_fmt(std::string& out, const SharedDecodedAttachments& value) {
    debug::StructWriter(out, "SharedDecodedAttachments").field("ranges", value.ranges_).finish();
  }

 private:
  template <class, AttachmentBlock>
  friend class FrameDecoder;  // gives the block once the frame's memory is there

  std::shared_ptr<Block> block_;
  Ranges ranges_;
};

// Where a decoder takes the memory for the attachments of a frame: one block per size (one per message
// whose attachments hold bytes), all at once, waiting while they do not fit; an InputError when they could
// never fit. A source may also offer `try_allocate` (the blocks now, or none), with which a decoder reads
// a frame's last attachment straight into its memory.
template <class S>
concept AttachmentBlockSource = AttachmentBlock<typename S::Block> && requires(S& source) {
  {
    source.allocate(std::vector<std::size_t>{})
    } -> std::same_as<boost::asio::awaitable<std::expected<std::vector<typename S::Block>, NetworkError>>>;
};

// Memory of the arena, lent to the attachments of one received message.
class ArenaBlock {
 public:
  explicit ArenaBlock(allocator::ArenaMemory memory) : memory_(std::move(memory)) {}

  std::span<std::uint8_t> bytes() noexcept { return memory_.bytes(); }

  // ArenaBlock(len=4096): the contents would be megabytes of text.
  friend void debug_fmt(std::string& out, const ArenaBlock& block);

 private:
  allocator::ArenaMemory memory_;
};

// The client's attachment memory: at most `block_count` times 2 MiB in all, lent per received frame, one
// block per message sized to its attachments and none for a message without attachment bytes. Blocks
// are not cleared: a message's attachments expose only the bytes received for them. A frame waits, holding
// nothing, until all it needs is free.
class ArenaBlockSource {
 public:
  using Block = ArenaBlock;

  explicit ArenaBlockSource(std::size_t block_count);

  boost::asio::awaitable<std::expected<std::vector<Block>, NetworkError>> allocate(
      std::vector<std::size_t> sizes);
  // The same blocks if they can be had at once, without waiting or passing a frame that waits.
  std::optional<std::vector<Block>> try_allocate(std::vector<std::size_t> sizes);
  // A block of 2 MiB, the most that one message's attachments hold.
  boost::asio::awaitable<Block> allocate_one();
  // Of the arena, the bytes not lent now.
  std::size_t available() const { return arena_->available(); }

 private:
  std::shared_ptr<allocator::MemoryArena> arena_;
};

static_assert(AttachmentBlockSource<ArenaBlockSource>);
}  // namespace sollan_common::network
