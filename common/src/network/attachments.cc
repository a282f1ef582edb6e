#include "sollan_common/network/attachments.h"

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

void debug_fmt(std::string& out, const ArenaBlock& block) {
  fmt::format_to(std::back_inserter(out), "ArenaBlock(len={})", block.guard_->size());
}

ArenaBlockSource::ArenaBlockSource(std::size_t block_count)
    : arena_(allocator::ArenaAllocator<AttachmentMemory>::create(
          block_count, [] { return AttachmentMemory(MAX_ITEM_SIZE); }, reset_block)) {}

boost::asio::awaitable<ArenaBlock> ArenaBlockSource::allocate_one() {
  co_return ArenaBlock(co_await arena_->allocate_one());
}

}  // namespace sollan_common::network
