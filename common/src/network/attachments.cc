/*
 * Hands out attachment memory as ArenaBlock values carved from one MemoryArena sized for
 * block_count blocks of MAX_ITEM_SIZE bytes each. A frame asks for all of its block sizes in one
 * request. It can await room through allocate, give up at once through try_allocate, or take one
 * full-size block through allocate_one. Each path wraps the arena's pieces one by one, in the
 * order the arena returns them.
 */
#include "sollan_common/network/attachments.h"

#include <fmt/format.h>

#include <iterator>

namespace sollan_common::network {
namespace {

// Moves each arena piece into its own ArenaBlock and keeps the arena's order; the input vector is
// left holding moved-from pieces.
std::vector<ArenaBlock> blocks_of(std::vector<allocator::ArenaMemory> memory) {
  std::vector<ArenaBlock> blocks;
  blocks.reserve(memory.size());
  for (allocator::ArenaMemory& piece : memory) blocks.emplace_back(std::move(piece));
  return blocks;
}

}  // namespace

void debug_fmt(std::string& out, const ArenaBlock& block) {
  fmt::format_to(std::back_inserter(out), "ArenaBlock(len={})", block.memory_.bytes().size());
}

ArenaBlockSource::ArenaBlockSource(std::size_t block_count)
    : arena_(allocator::MemoryArena::create(block_count * MAX_ITEM_SIZE)) {}

boost::asio::awaitable<std::expected<std::vector<ArenaBlock>, NetworkError>> ArenaBlockSource::allocate(
    std::vector<std::size_t> sizes) {
  // The cost covers the whole request at once, so a frame is refused only when it exceeds the
  // arena's total capacity; a request that merely exceeds the free space waits below.
  const std::size_t cost = allocator::MemoryArena::cost(sizes);
  if (cost > arena_->capacity()) {
    // Waiting would block every frame behind this one for ever.
    co_return std::unexpected(NetworkError::input_error(fmt::format(
        "Frame needs {} bytes of attachment memory, more than the arena's {}", cost, arena_->capacity())));
  }
  std::vector<allocator::ArenaMemory> memory = co_await arena_->allocate(std::move(sizes));
  co_return blocks_of(std::move(memory));
}

// Returns nullopt whenever the arena's try_allocate declines; unlike allocate, no capacity check
// is made here, so the arena alone decides.
std::optional<std::vector<ArenaBlock>> ArenaBlockSource::try_allocate(std::vector<std::size_t> sizes) {
  std::optional<std::vector<allocator::ArenaMemory>> memory = arena_->try_allocate(std::move(sizes));
  if (!memory) return std::nullopt;
  return blocks_of(std::move(*memory));
}

boost::asio::awaitable<ArenaBlock> ArenaBlockSource::allocate_one() {
  // Named: GCC 12 does not compile a braced list in a full-expression that awaits.
  std::vector<std::size_t> sizes(1, MAX_ITEM_SIZE);
  std::vector<allocator::ArenaMemory> memory = co_await arena_->allocate(std::move(sizes));
  // One size was asked for, so the single returned piece is taken with front().
  co_return ArenaBlock(std::move(memory.front()));
}

}  // namespace sollan_common::network
