#include "sollan_common/network/attachment.h"

namespace sollan_common::network {

ArenaBlockSource::ArenaBlockSource(std::size_t count)
    : arena_(allocator::ArenaAllocator<std::vector<std::uint8_t>>::create(
          count, [] { return std::vector<std::uint8_t>(MAX_ITEM_SIZE); },
          // A decoder writes every byte of a block that an attachment shows, so nothing needs clearing.
          [](std::vector<std::uint8_t>&) {})) {}

boost::asio::awaitable<ArenaBlock> ArenaBlockSource::allocate_one() {
  co_return ArenaBlock(co_await arena_->allocate_one());
}

}  // namespace sollan_common::network
