/*
 * Tests ArenaAllocator on a single-threaded io_context that runs only when settle polls it, so
 * each test decides when waiting allocations can move. start spawns one allocate call and records
 * its guards, any exception and whether it finished. numbered_arena makes items 1, 2, 3 and so on,
 * so results show which item went where. The cases cover first-in-first-out reuse, resetting,
 * arrival-order service, and zero, impossible, shared, cancelled and arena-outliving requests.
 */
#include "sollan_common/allocator/arena.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace sollan_common::allocator {
namespace {

namespace asio = boost::asio;

// An arena of `count` items numbered 1, 2, ... in the order made; lending resets nothing.
std::shared_ptr<ArenaAllocator<int>> numbered_arena(std::size_t count) {
  int next = 0;
  return ArenaAllocator<int>::create(
      count, [&next] { return ++next; }, [](int&) {});
}

// Runs whatever is ready; the context stops whenever it runs out of work, so restart it first.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// One allocation run on a single-threaded io_context, so a test decides exactly when it may progress.
struct Allocation {
  std::vector<ItemGuard<int>> guards;
  std::exception_ptr error;
  // Set by the completion handler on success and failure alike, so a pending allocation is one
  // where done is false.
  bool done = false;

  std::vector<int> items() const {
    std::vector<int> out;
    for (const auto& guard : guards) out.push_back(*guard);
    return out;
  }
};

std::shared_ptr<Allocation> start(asio::io_context& io, std::shared_ptr<ArenaAllocator<int>> arena,
                                  std::size_t count, asio::cancellation_signal* cancel = nullptr) {
  auto allocation = std::make_shared<Allocation>();
  auto body = [arena, count, allocation]() -> asio::awaitable<void> {
    allocation->guards = co_await arena->allocate(count);
  };
  auto finish = [allocation](std::exception_ptr error) {
    allocation->error = error;
    allocation->done = true;
  };
  if (cancel) {
    asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(cancel->slot(), finish));
  } else {
    asio::co_spawn(io, std::move(body), finish);
  }
  // Settling here lets an allocation that can be met at once finish before start returns, so tests
  // can check done right away.
  settle(io);
  return allocation;
}

int take_one(asio::io_context& io, const std::shared_ptr<ArenaAllocator<int>>& arena) {
  auto allocation = start(io, arena, 1);
  // The Allocation is dropped on return, so its guard gives the item straight back to the arena.
  EXPECT_TRUE(allocation->done);
  return allocation->items().at(0);
}

TEST(ArenaAllocator, ReusesItemsInTurn) {
  asio::io_context io;
  const auto arena = numbered_arena(3);
  std::vector<int> lent;
  for (int i = 0; i < 4; ++i) lent.push_back(take_one(io, arena));
  // The free order starts 1, 2, 3 and each returned item rejoins at the back, so the fourth call
  // gets 1 again and leaves 2, 3, 1 free.
  EXPECT_EQ(lent, (std::vector<int>{1, 2, 3, 1}));

  // Returned items go to the back, behind those that were already free.
  auto held = start(io, arena, 2);
  EXPECT_EQ(held->items(), (std::vector<int>{2, 3}));
  held->guards.erase(held->guards.begin());  // returns 2
  // held keeps 3, so the free order is 1 then the returned 2; the temporary allocation is dropped
  // at the end of this statement.
  EXPECT_EQ(start(io, arena, 2)->items(), (std::vector<int>{1, 2}));
}

TEST(ArenaAllocator, ResetsEveryItemItLends) {
  asio::io_context io;
  constexpr std::size_t block = 16;
  const auto arena = ArenaAllocator<std::vector<std::uint8_t>>::create(
      1, [] { return std::vector<std::uint8_t>(block); },
      [](std::vector<std::uint8_t>& bytes) { bytes.assign(block, 0); });
  for (int round = 0; round < 2; ++round) {
    // Declared inside the loop, so the guard is released at the end of each round and the single
    // item is lent again, reset, in the next round.
    std::optional<ItemGuard<std::vector<std::uint8_t>>> guard;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { guard.emplace(co_await arena->allocate_one()); },
        asio::detached);
    settle(io);
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, std::vector<std::uint8_t>(block)) << "round " << round;
    (*guard)->assign(3, 0xff);  // what a borrower leaves behind must not reach the next one
  }
}

TEST(ArenaAllocator, WaitingAllocationGetsTheFirstReturnedItem) {
  asio::io_context io;
  const auto arena = numbered_arena(2);
  auto all = start(io, arena, 2);
  auto waiting = start(io, arena, 1);
  // Both items are out, so this request stays queued until one comes back.
  EXPECT_FALSE(waiting->done);

  all->guards.pop_back();  // returns 2
  settle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->items(), (std::vector<int>{2}));
}

TEST(ArenaAllocator, LargeRequestHoldsBackLaterSmallOnes) {
  asio::io_context io;
  const auto arena = numbered_arena(3);
  auto first = start(io, arena, 1);
  auto large = start(io, arena, 3);
  auto small = start(io, arena, 1);
  EXPECT_FALSE(large->done);
  EXPECT_FALSE(small->done) << "two items are free, but the large request came first";

  first->guards.clear();
  settle(io);
  ASSERT_TRUE(large->done);
  // Releasing 1 leaves the free order 2, 3, 1, which the large request takes whole.
  EXPECT_EQ(large->items(), (std::vector<int>{2, 3, 1}));
  EXPECT_FALSE(small->done);

  large->guards.clear();
  settle(io);
  ASSERT_TRUE(small->done);
  // The large request's items return in the order 2, 3, 1, so small gets 2.
  EXPECT_EQ(small->items(), (std::vector<int>{2}));
}

TEST(ArenaAllocator, ZeroItemsNeverWaitAndTheWholeCapacityCanBeHad) {
  asio::io_context io;
  const auto arena = numbered_arena(3);
  auto all = start(io, arena, 3);
  ASSERT_TRUE(all->done);
  EXPECT_EQ(all->items(), (std::vector<int>{1, 2, 3}));
  auto none = start(io, arena, 0);
  EXPECT_TRUE(none->done);
  EXPECT_FALSE(none->error);
  EXPECT_TRUE(none->guards.empty());
}

TEST(ArenaAllocator, RequestThatCanNeverSucceedPanics) {
  asio::io_context io;
  for (const std::size_t capacity : {0u, 3u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    auto allocation = start(io, numbered_arena(capacity), capacity + 1);
    EXPECT_TRUE(allocation->done && allocation->error);
    // Avoids rethrowing a null exception_ptr when the check above failed; that failure is already
    // reported.
    if (!allocation->done || !allocation->error) continue;
    try {
      std::rethrow_exception(allocation->error);
    } catch (const Panic& panic) {
      EXPECT_EQ(std::string(panic.what()),
                fmt::format(
                    "Attempted to allocate {} items from an arena with capacity {}, which will never succeed",
                    capacity + 1, capacity));
    }
  }
}

TEST(ArenaAllocator, SharedGuardReturnsItsItemWithTheLastReference) {
  asio::io_context io;
  const auto arena = numbered_arena(1);
  auto held = start(io, arena, 1);
  // Moving the guard into a shared_ptr makes the item's return wait for the last copy.
  auto shared = std::make_shared<ItemGuard<int>>(std::move(held->guards.front()));
  held->guards.clear();  // a moved-from guard returns nothing
  auto other = shared;
  auto waiting = start(io, arena, 1);
  shared.reset();
  settle(io);
  EXPECT_FALSE(waiting->done);
  other.reset();
  settle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->items(), (std::vector<int>{1}));
}

TEST(ArenaAllocator, CancelledAllocationTakesNothing) {
  asio::io_context io;
  const auto arena = numbered_arena(1);
  auto held = start(io, arena, 1);
  asio::cancellation_signal cancel;
  auto cancelled = start(io, arena, 1, &cancel);
  auto waiting = start(io, arena, 1);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(cancelled->done);
  ASSERT_TRUE(cancelled->error);
  // The cancelled request left the queue empty-handed, and the request behind it is still blocked
  // on held.
  EXPECT_FALSE(waiting->done);

  held->guards.clear();
  settle(io);
  ASSERT_TRUE(waiting->done);
  // The one item skips the cancelled request and goes to the next in line.
  EXPECT_EQ(waiting->items(), (std::vector<int>{1}));
}

TEST(ArenaAllocator, GuardKeepsTheArenaAliveAndShowsItsItem) {
  asio::io_context io;
  auto arena = numbered_arena(1);
  auto held = start(io, arena, 1);
  arena.reset();
  // The arena's own handle is gone, yet the guard still reads its item.
  EXPECT_EQ(debug::debug(held->guards.front()), "ItemGuard { item: Some(1) }");
  held->guards.clear();
}

}  // namespace
}  // namespace sollan_common::allocator
