#include "ostrel_client/service/network/slot_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <random>
#include <vector>

#include "ostrel_test_support/run.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::service::network {
namespace {

namespace asio = boost::asio;

// Tasks on several threads take ranges of slots, hold them across a few yields and give them back, while
// the pool is resized once in the middle. No number may be held twice at once, every task must finish,
// and every number below the final total must be free at the end.
TEST(SlotPoolConcurrency, NoNumberIsHeldTwiceAndEveryAcquisitionEnds) {
  constexpr std::size_t kTasks = 64;
  constexpr std::size_t kRounds = 40;
  sollan_common::runtime::Runtime runtime(4);
  auto pool = SlotPool::create(16);
  std::array<std::atomic<int>, 16> holders{};
  std::atomic<bool> double_hold = false;
  std::atomic<std::size_t> failures = 0;

  auto task = [&](std::size_t seed) -> asio::awaitable<void> {
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::size_t min = 1 + random() % 3;
      const std::size_t max = min + random() % 3;
      auto slots = co_await pool->acquire_range(min, max);
      if (!slots) {
        failures.fetch_add(1);
        continue;
      }
      for (const std::uint32_t slot : slots->numbers()) {
        if (holders[slot].fetch_add(1) != 0) double_hold = true;
      }
      for (std::size_t i = 0; i < 1 + random() % 3; ++i) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      for (const std::uint32_t slot : slots->numbers()) holders[slot].fetch_sub(1);
    }
  };

  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < kTasks; ++i) {
    done.push_back(ostrel_test_support::spawn_on(runtime, task(i)));
    if (i == kTasks / 2) pool->resize(12);
  }
  for (auto& future : done) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    future.get();
  }
  EXPECT_FALSE(double_hold.load());
  EXPECT_EQ(failures.load(), 0u);  // nobody asks for more than 3, which the resized pool still has
  EXPECT_EQ(pool->total_slots(), 12u);
  EXPECT_EQ(pool->free_slots().size(), 12u);
  EXPECT_EQ(pool->waiter_count(), 0u);
}

}  // namespace
}  // namespace ostrel_client::service::network
