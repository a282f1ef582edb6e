#include "sollan_common/allocator/memory_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bytes_test_support.h"

namespace sollan_common::allocator {
namespace {

namespace asio = boost::asio;

// One allocation run on a single-threaded io_context, so a test decides exactly when it may progress.
struct Allocation {
  std::vector<ArenaMemory> pieces;
  std::exception_ptr error;
  bool done = false;
};

std::shared_ptr<Allocation> start(asio::io_context& io, std::shared_ptr<MemoryArena> arena,
                                  std::vector<std::size_t> sizes) {
  auto allocation = std::make_shared<Allocation>();
  asio::co_spawn(
      io,
      [arena, sizes = std::move(sizes), allocation]() mutable -> asio::awaitable<void> {
        allocation->pieces = co_await arena->allocate(std::move(sizes));
      },
      [allocation](std::exception_ptr error) {
        allocation->error = error;
        allocation->done = true;
      });
  io.restart();
  io.poll();
  return allocation;
}

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(MemoryArena, LendsPiecesSizedToTheRequestAndNoneForNothing) {
  const struct {
    std::size_t size;
    std::size_t cost;
  } cases[] = {{0, 0}, {1, 64}, {64, 64}, {65, 128}, {4096, 4096}, {4097, 8192}, {1 << 20, 1 << 20}};
  asio::io_context io;
  const auto arena = MemoryArena::create(4 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    EXPECT_EQ(MemoryArena::cost(std::vector<std::size_t>{c.size}), c.cost);
    auto allocation = start(io, arena, {c.size});
    EXPECT_TRUE(allocation->done && !allocation->error);
    if (!allocation->done || allocation->error) continue;
    EXPECT_EQ(allocation->pieces.at(0).bytes().size(), c.size);
    EXPECT_EQ(c.size == 0, allocation->pieces.at(0).bytes().data() == nullptr);
    EXPECT_EQ(arena->available(), arena->capacity() - c.cost);
  }
  EXPECT_EQ(arena->available(), arena->capacity());
}

// A request gets all its pieces at once or waits, in arrival order, holding none of them.
TEST(MemoryArena, AllAtOnceOrWaitingWithNothing) {
  asio::io_context io;
  const auto arena = MemoryArena::create(1024);
  auto first = start(io, arena, {512, 256});
  ASSERT_TRUE(first->done);
  auto large = start(io, arena, {256, 512});
  auto small = start(io, arena, {64});
  EXPECT_FALSE(large->done);
  EXPECT_FALSE(small->done) << "room for it, but the large request came first";
  EXPECT_EQ(arena->available(), 256u) << "a waiting request holds nothing";

  first->pieces.pop_back();  // 256 back: still not enough for the large request
  settle(io);
  EXPECT_FALSE(large->done);
  first->pieces.clear();
  settle(io);
  ASSERT_TRUE(large->done);
  EXPECT_EQ(large->pieces.size(), 2u);
  ASSERT_TRUE(small->done);
  EXPECT_EQ(arena->available(), 1024u - 768 - 64);
}

// A request that must not wait gets its pieces only when they are free and nobody waits before it, and
// none when they could never fit.
TEST(MemoryArena, TryAllocateNeverPassesAWaitingRequest) {
  asio::io_context io;
  const auto arena = MemoryArena::create(1024);
  auto first = arena->try_allocate({512, 0, 256});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(1).bytes().size(), 0u);
  EXPECT_EQ(arena->available(), 256u);
  EXPECT_FALSE(arena->try_allocate({512}));
  EXPECT_FALSE(arena->try_allocate({2048}));
  auto waiting = start(io, arena, {512});
  EXPECT_FALSE(waiting->done);
  EXPECT_FALSE(arena->try_allocate({64})) << "room for it, but a request waits";
  first.reset();
  settle(io);
  ASSERT_TRUE(waiting->done);
  auto now = arena->try_allocate({512});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->at(0).bytes().size(), 512u);
  EXPECT_EQ(arena->available(), 0u);
}

// A returned piece is lent again as it was left: the arena never clears memory. Cached pieces of one size
// are freed to make room for another, so what is allocated never exceeds the capacity.
TEST(MemoryArena, RecyclesPiecesAsTheyAreAndStaysWithinItsCapacity) {
  asio::io_context io;
  const auto arena = MemoryArena::create(8192);
  auto first = start(io, arena, {4000});
  ASSERT_TRUE(first->done);
  const std::span<std::uint8_t> bytes = first->pieces[0].bytes();
  std::fill(bytes.begin(), bytes.end(), 'x');
  const std::uint8_t* const memory = bytes.data();
  first->pieces.clear();

  auto again = start(io, arena, {3000});
  ASSERT_TRUE(again->done);
  const std::span<std::uint8_t> reused = again->pieces[0].bytes();
  EXPECT_EQ(reused.data(), memory);
  EXPECT_EQ(std::count(reused.begin() + 64, reused.end(), 'x'), 3000 - 64);
  again->pieces.clear();
  EXPECT_EQ(arena->allocated(), 4096u);

  auto smaller = start(io, arena, {1024, 1024, 1024, 1024});
  ASSERT_TRUE(smaller->done);
  EXPECT_EQ(arena->allocated(), 8192u);
  smaller->pieces.clear();
  auto whole = start(io, arena, {8192});
  ASSERT_TRUE(whole->done);
  EXPECT_EQ(arena->allocated(), 8192u) << "the cached pieces were freed to make room";
  EXPECT_EQ(arena->available(), 0u);
}

TEST(MemoryArena, RequestThatCanNeverSucceedPanics) {
  asio::io_context io;
  auto allocation = start(io, MemoryArena::create(1024), {512, 513});
  ASSERT_TRUE(allocation->done);
  ASSERT_TRUE(allocation->error);
  EXPECT_EQ(bytes::testing::panic_text([&] { std::rethrow_exception(allocation->error); }),
            "Attempted to allocate 1536 bytes from an arena with capacity 1024, which will never succeed");
}

}  // namespace
}  // namespace sollan_common::allocator
