#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "sollan_common/allocator/arena.h"
#include "sollan_common/runtime.h"

namespace sollan_common::allocator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t capacity = 5;

// Borrowers on several workers take 1 to `capacity` items at a time and give them back from the worker
// or from a thread of their own. No item may ever be lent twice at once, every allocation must finish,
// and in the end every item is free again.
TEST(ArenaConcurrency, ItemsAreNeverLentTwiceAndAllComeBack) {
  constexpr int borrowers = 12;
  constexpr int rounds = 150;
  std::array<std::atomic<bool>, capacity> lent{};
  std::atomic<std::size_t> lends = 0;
  std::size_t next = 0;
  const auto arena = ArenaAllocator<std::size_t>::create(
      capacity, [&next] { return next++; }, [](std::size_t&) {});

  runtime::Runtime runtime(4);
  std::vector<std::future<void>> finished;
  for (int borrower = 0; borrower < borrowers; ++borrower) {
    auto body = [&, borrower]() -> asio::awaitable<void> {
      std::mt19937 random(static_cast<unsigned>(borrower));
      for (int round = 0; round < rounds; ++round) {
        const std::size_t count = 1 + random() % (round % 10 == 0 ? capacity : 2);
        auto guards = co_await arena->allocate(count);
        EXPECT_EQ(guards.size(), count);
        for (const auto& guard : guards) EXPECT_FALSE(lent[*guard].exchange(true)) << "item " << *guard;
        lends += count;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        for (const auto& guard : guards) lent[*guard] = false;
        if (random() % 4 == 0) {
          std::thread([guards = std::move(guards)] {}).join();
        }
      }
    };
    finished.push_back(asio::co_spawn(runtime.get_executor(), std::move(body), asio::use_future));
  }
  for (auto& done : finished) {
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
  }
  EXPECT_GE(lends.load(), static_cast<std::size_t>(borrowers * rounds));

  auto all = asio::co_spawn(runtime.get_executor(), arena->allocate(capacity), asio::use_future);
  ASSERT_EQ(all.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(all.get().size(), capacity);
}

}  // namespace
}  // namespace sollan_common::allocator
