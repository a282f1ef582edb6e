// Many tasks on the runtime's threads take, release, reserve, insert, remove, read at once and look at
// partitions of one small cache engine, while a flusher cleans dirty values whenever the engine asks for a
// flush (and periodically, as the transaction scheduler syncs every second). After every step a task
// checks the engine's invariants; every task must finish in bounded time.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "cache_engine_fixture.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/log.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::cache::engine {
namespace {

using namespace testing;
namespace asio = boost::asio;

constexpr std::size_t kCapacity = 6;
constexpr std::uint64_t kInodes = 3;
constexpr std::uint64_t kKeysPerInode = 4;
constexpr std::size_t kTasks = 12;
constexpr std::size_t kSteps = 1000;

// The engine never holds more than its capacity, and an entry is listed exactly when nothing holds it and
// it may go (both read in one hold of the engine's lock).
std::string broken_invariant(const PartEngine& engine) {
  const auto all = engine.all_entry_counts();
  if (all.size() > kCapacity) return "more entries than the capacity: " + std::to_string(all.size());
  for (const auto& [key, c] : all) {
    if (c.on_lru != c.evictable) {
      return sollan_common::debug::debug(key) +
             (c.on_lru ? " is listed but not evictable" : " is evictable but not listed");
    }
  }
  return {};
}

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(CacheEngineStress, InvariantsHoldAfterEveryStep) {
  sollan_common::log::LogCapture log("ostrel_client::cache::engine=debug");
  sollan_common::runtime::Runtime runtime(4);
  auto [status, notifications] = filesystem_status::FileSystemStatus::create();
  const CacheEngineBuilder builder(status);
  const PartEngine engine = builder.build_partitioned<std::uint64_t, TestValue>(kCapacity);
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> failures = 0;
  std::atomic<std::size_t> reserved_batches = 0;

  const auto check = [&](const char* step) {
    const std::string broken = broken_invariant(engine);
    if (!broken.empty()) {
      ADD_FAILURE() << "after " << step << ": " << broken;
      failures.fetch_add(1);
    }
  };

  // Cleans every dirty value through a reference, so that the reference's release lists the entry.
  auto flusher = [&]() -> asio::awaitable<void> {
    while (!stop.load()) {
      co_await sollan_common::async::select(engine.request_sync_notified(),
                                            sollan_common::async::sleep_for(std::chrono::milliseconds(2)));
      for (std::uint64_t inode = 0; inode < kInodes; ++inode) {
        for (std::uint64_t key = 0; key < kKeysPerInode; ++key) {
          if (auto reference = engine.get(pkey(inode, key))) reference->write()->dirty = false;
        }
      }
    }
  };

  auto worker = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    const auto any_key = [&] { return pkey(random() % kInodes, random() % kKeysPerInode); };
    const auto any_value = [&] { return TestValue{random() % 8, random() % 4 == 0}; };
    for (std::size_t step = 0; step < kSteps; ++step) {
      switch (random() % 9) {
        case 0: {  // take, maybe change, hold across a yield, release
          auto reference = engine.get(any_key());
          if (reference && random() % 2 == 0) *reference->write() = any_value();
          co_await yield();
          check("get");
          break;
        }
        case 1: {  // reserve a few keys and fill them
          std::vector<PartKey> keys(1 + random() % 3);
          for (PartKey& key : keys) key = any_key();
          auto reserved = co_await engine.reserve_many(keys);
          if (!reserved) {
            ADD_FAILURE() << "reservation failed: " << sollan_common::debug::debug(reserved.error());
            failures.fetch_add(1);
            break;
          }
          check("reserve_many");
          reserved_batches.fetch_add(1);
          for (auto& reservation : *reserved) {
            if (random() % 4 == 0) continue;  // dropped unused
            PartKey key = reservation.key();
            (void)engine.try_insert(std::move(key), any_value(), std::move(reservation));
          }
          break;
        }
        case 2:
          (void)engine.try_insert(any_key(), any_value(), std::nullopt);
          break;
        case 3:
          (void)engine.get_if_valid_or_insert(any_key(), std::nullopt, any_value,
                                              [&](const TestValue& value) { return value.version % 2 == 0; });
          break;
        case 4:
          if (random() % 2 == 0) {
            (void)engine.remove(any_key());
          } else {
            (void)engine.remove_if(any_key(), [](const TestValue& value) { return !value.dirty; });
          }
          break;
        case 5: {  // a look at a partition, held across a yield, then maybe marked complete
          const InodeIdV1 inode = id(random() % kInodes);
          auto look = engine.get_partition(inode);
          if (!look.entries.empty()) {
            PartRef copy = look.entries.front();
            (void)copy;
          }
          co_await yield();
          (void)engine.try_mark_partition_complete(inode, engine.now() + std::chrono::seconds(1), look);
          check("get_partition");
          break;
        }
        case 6:
          engine.remove_partition(id(random() % kInodes));
          break;
        case 7:
          (void)engine.get_or_try_insert_with(any_key(), std::nullopt, any_value);
          break;
        case 8:  // a read that never waits, as the JavaScript thread makes
          (void)engine.try_read_at_once(any_key(), [](const TestValue& value) {
            return value.version % 2 == 0 ? std::optional<TestValue>(value) : std::nullopt;
          });
          break;
      }
      check("step");
    }
  };

  auto flushing = asio::co_spawn(runtime.get_executor(), flusher(), asio::use_future);
  std::vector<std::future<void>> done;
  for (unsigned i = 0; i < kTasks; ++i)
    done.push_back(asio::co_spawn(runtime.get_executor(), worker(i + 1), asio::use_future));
  for (auto& future : done) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a task is stuck";
    future.get();
  }
  stop = true;
  ASSERT_EQ(flushing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  flushing.get();

  EXPECT_EQ(failures.load(), 0u);
  std::size_t full = 0;
  for (const auto& message : log.messages("ostrel_client::cache::engine")) {
    full += message.starts_with("[CACHE DEBUG] EVICTION FAILED!");
  }
  EXPECT_GT(full, 0u) << "the engine was never full of entries it could not evict: the waits went untested";
  EXPECT_GT(reserved_batches.load(), 0u);
  // Nothing runs now: nothing is held, and the list is exactly the evictable entries.
  std::size_t evictable = 0;
  for (const auto& [key, c] : engine.all_entry_counts()) {
    EXPECT_EQ(c.references, 0u) << sollan_common::debug::debug(key);
    EXPECT_EQ(c.reservations, 0u) << sollan_common::debug::debug(key);
    evictable += c.evictable;
  }
  EXPECT_EQ(engine.lru_order().size(), evictable);
  EXPECT_LE(engine.entry_count(), kCapacity);
}

}  // namespace
}  // namespace ostrel_client::cache::engine
