#include "sollan_common/network/raw.h"

namespace sollan_common::network {

namespace {

// Every block is lent zeroed and whole, whatever its previous borrower wrote into it.
void reset_block(AttachmentMemory& block) {
  if (block.capacity() != MAX_ITEM_SIZE) {
    panic("attachment block has a capacity of {} bytes, not {}", block.capacity(), MAX_ITEM_SIZE);
  }
  block.assign(MAX_ITEM_SIZE, 0);
}

}  // namespace

std::expected<ItemType, NetworkError> item_type_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1:
      return ItemType::Protobuf;
    case 2:
      return ItemType::RawAttachment;
    default:
      return std::unexpected(NetworkError::input_error(fmt::format("Invalid item type: {:x}", byte)));
  }
}

void debug_fmt(std::string& out, ItemType type) {
  out.append(type == ItemType::Protobuf ? "Protobuf" : "RawAttachment");
}

void debug_fmt(std::string& out, const ArenaBlock& block) {
  fmt::format_to(std::back_inserter(out), "ArenaBlock(len={})", block.guard_->size());
}

ArenaBlockSource::ArenaBlockSource(std::size_t block_count)
    : arena_(allocator::ArenaAllocator<AttachmentMemory>::create(
          block_count, [] { return AttachmentMemory(MAX_ITEM_SIZE); }, reset_block)) {}

boost::asio::awaitable<ArenaBlock> ArenaBlockSource::allocate_one() {
  co_return ArenaBlock(co_await arena_->allocate_one());
}

namespace detail {

DecodeMetrics::DecodeMetrics(const std::optional<context::ContextFactory>& contexts) {
  if (!contexts) return;
  context_ = contexts->new_system_context("raw_decoder", "decode_from");
  timer_.emplace(context_->metrics().new_leaf_timer("network.raw_decoder.decode_from"));
}

void DecodeMetrics::record_read(std::size_t bytes) {
  if (!context_) return;
  timer_->mark_timer("read_buffer");
  context_->metrics().add_histogram("network.raw_decoder.bytes_read", static_cast<double>(bytes));
}

}  // namespace detail

}  // namespace sollan_common::network
