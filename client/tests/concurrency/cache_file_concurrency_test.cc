// Writers, readers and a flusher work on files of one small file data shard at once, on the runtime's
// threads: writes wait for room while the shard is full of dirty pages, the flusher flushes whenever the
// shard asks for it, and each flush's portions commit on tasks of their own, in any order, while writes go
// on. At the end every file reads as its writer's model, and the server holds the same bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <vector>

#include "../cache_file_fixture.h"
#include "sollan_common/async/join_set.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/log.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::cache::file {
namespace {

using namespace testing;
namespace asio = boost::asio;

constexpr std::size_t kFiles = 4;
constexpr std::size_t kShardCapacity = 14;  // the files' metadata entries and ten pages
constexpr std::uint64_t kMaxSize = 8 * PAGE;
constexpr int kWrites = 150;

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct SharedFile {
  InodeIdV1 inode;
  std::optional<MetadataRef> reference;
  Bytes local;  // the writer's alone
  std::mutex server_mutex;
  ServerFile server;
  // The writer's last finished change and the size it left, as the work it would queue bounds a flush.
  std::mutex recorded_mutex;
  FlushBound recorded{nonce(0), 0};

  void record(std::uint64_t n) {
    std::lock_guard lock(recorded_mutex);
    recorded = FlushBound{nonce(n), local.size()};
  }
  FlushBound bound() {
    std::lock_guard lock(recorded_mutex);
    return recorded;
  }
};

TEST(FileDataConcurrency, WritersReadersAndFlushesOnOneShard) {
  sollan_common::log::LogCapture log("ostrel_client::cache::engine=debug");
  sollan_common::runtime::Runtime runtime(4);
  auto [status, notifications] = filesystem_status::FileSystemStatus::create();
  const FileDataCache cache(SHARD_COUNT * kShardCapacity, TTL, status);
  std::vector<SharedFile> files(kFiles);
  for (std::uint64_t inode = 1, found = 0; found < kFiles; ++inode) {
    if (shard_index(InodeIdV1{inode}) != 0) continue;
    files[found].inode = InodeIdV1{inode};
    files[found].reference = cache.get_or_create_ref(InodeIdV1{inode}, std::nullopt);
    ASSERT_TRUE(files[found].reference);
    ++found;
  }
  std::atomic<std::uint64_t> nonces = 0;
  std::atomic<std::size_t> writers_left = kFiles;
  std::atomic<std::size_t> flushes = 0;

  auto writer = [&](SharedFile& file, unsigned seed) -> asio::awaitable<void> {
    std::mt19937_64 random(seed);
    for (int step = 0; step < kWrites; ++step) {
      const std::uint64_t n = ++nonces;
      if (random() % 8 == 0) {
        const std::uint64_t size = random() % kMaxSize;
        if (size > file.local.size()) {
          cache.deallocate(*file.reference, FileOffset{file.local.size()}, size - file.local.size(), size,
                           CacheStatus::dirty(nonce(n)));
        } else {
          cache.set_file_size(*file.reference, size, CacheStatus::dirty(nonce(n)));
        }
        file.local.resize(size, 0);
        file.record(n);
        continue;
      }
      const std::uint64_t offset = random() % kMaxSize;
      const Bytes data = pattern(n, std::min<std::uint64_t>(1 + random() % PAGE, kMaxSize - offset));
      auto reservations = co_await cache.reserve_dirty(file.inode, FileOffset{offset}, data.size());
      EXPECT_TRUE(reservations);
      if (!reservations) co_return;
      const std::uint64_t end = offset + data.size();
      if (offset > file.local.size()) {
        cache.deallocate(*file.reference, FileOffset{file.local.size()}, offset - file.local.size(), end,
                         CacheStatus::dirty(nonce(n)));
      }
      if (end > file.local.size()) file.local.resize(end, 0);
      cache.insert(*file.reference, std::move(*reservations), FileOffset{offset}, data, file.local.size(),
                   CacheStatus::dirty(nonce(n)), PopulationSource::UserRequest);
      std::copy(data.begin(), data.end(), file.local.begin() + static_cast<std::ptrdiff_t>(offset));
      file.record(n);
      co_await yield();
    }
    --writers_left;
  };

  auto reader = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937_64 random(seed);
    while (writers_left.load() != 0) {
      const SharedFile& file = files[random() % kFiles];
      if (auto reference = cache.get_or_create_ref(file.inode, std::nullopt)) {
        const std::uint64_t offset = random() % kMaxSize;
        const std::uint64_t length = random() % (2 * PAGE);
        const CachedRead read = cache.read(*reference, FileOffset{offset}, length);
        EXPECT_LE(read.chain.len(), length);
      }
      co_await yield();
    }
  };

  // One flush of a file up to its writer's last finished change, its portions committed by tasks of their
  // own; the server applies each as it commits.
  auto flush_file = [&](SharedFile& file) -> asio::awaitable<void> {
    const auto start = cache.snapshot_for_flush(*file.reference, file.bound());
    if (!start) co_return;
    ++flushes;
    sollan_common::async::JoinSet<bool> commits(co_await asio::this_coro::executor);
    std::uint64_t offset = 0;
    while (auto dirty = cache.get_dirty_data(*file.reference, FileOffset{offset}, 254)) {
      auto portion = std::make_shared<Portion>(Portion{std::move(dirty->pieces), Range<>(offset, dirty->next_offset.value)});
      offset = dirty->next_offset.value;
      commits.spawn([](SharedFile& target, const FileDataCache& data, std::shared_ptr<Portion> committed,
                       vfs::RequestNonce synced) -> asio::awaitable<bool> {
        co_await yield();
        {
          std::lock_guard lock(target.server_mutex);
          target.server.apply(*committed);
        }
        data.mark_data_clean(*target.reference, synced, committed->range);
        co_return true;
      }(file, cache, std::move(portion), *start));
    }
    while (auto joined = co_await sollan_common::async::wait(commits.join_next())) EXPECT_TRUE(joined->has_value());
  };

  auto flusher = [&]() -> asio::awaitable<void> {
    while (writers_left.load() != 0) {
      co_await sollan_common::async::select(sollan_common::async::operation(cache.request_sync_notified()),
                                            sollan_common::async::sleep_for(std::chrono::milliseconds(2)));
      for (SharedFile& file : files) co_await flush_file(file);
    }
  };

  auto flushing = asio::co_spawn(runtime.get_executor(), flusher(), asio::use_future);
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < kFiles; ++i) {
    done.push_back(asio::co_spawn(runtime.get_executor(), writer(files[i], static_cast<unsigned>(i + 1)), asio::use_future));
  }
  for (unsigned i = 0; i < 2; ++i) done.push_back(asio::co_spawn(runtime.get_executor(), reader(100 + i), asio::use_future));
  for (auto& future : done) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a task is stuck";
    future.get();
  }
  ASSERT_EQ(flushing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  flushing.get();
  EXPECT_GT(flushes.load(), 0u);
  std::size_t full = 0;
  for (const auto& message : log.messages("ostrel_client::cache::engine")) {
    full += message.starts_with("[CACHE DEBUG] EVICTION FAILED!");
  }
  EXPECT_GT(full, 0u) << "the shard was never full of dirty pages: the waits for room went untested";

  for (SharedFile& file : files) {
    auto last = asio::co_spawn(runtime.get_executor(), flush_file(file), asio::use_future);
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    last.get();
    file.server.bytes.resize(file.local.size());  // the size travels with the attributes
    EXPECT_EQ(file.server.bytes, file.local) << sollan_common::debug::debug(file.inode);
    // Evicted pages are read from the server, under what the cache holds.
    CachedRead read = cache.read(*file.reference, FileOffset{0}, kMaxSize);
    if (!file.server.bytes.empty()) read.chain.apply_vec_under(0, file.server.bytes);
    EXPECT_EQ(flatten_to(read.chain, file.local.size()), file.local) << sollan_common::debug::debug(file.inode);
  }
}

}  // namespace
}  // namespace ostrel_client::cache::file
