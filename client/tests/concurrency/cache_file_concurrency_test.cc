// Writers, readers and a flusher work on files of one small file data shard at once, on the runtime's
// threads: writes wait for room while the shard is full of dirty pages, the flusher flushes whenever the
// shard asks for it, and each flush's portions commit on tasks of their own, in any order, while writes go
// on. A writer's changes fall into pending works as the scheduler makes them (a change joins the newest
// work until the flusher takes it, or until the writer closes it as a rename would), and the flusher takes
// each file's works one at a time, oldest first: every flush must leave the server holding the file as its
// work left it. At the end every file reads as its writer's model, and the server holds the same bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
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
  // A pending work: its first change, its bound, and the file as it left it.
  struct Work {
    std::uint64_t first;
    FlushBound bound;
    Bytes expected;
  };

  InodeIdV1 inode;
  std::optional<MetadataRef> reference;
  Bytes local;  // the writer's alone
  std::mutex server_mutex;
  ServerFile server;
  std::mutex works_mutex;
  std::deque<Work> works;  // not yet taken by the flusher, oldest first
  bool open = false;       // the newest work takes the next change

  // The change `n`, which leaves the file as `after`, joins the open work or opens one; the first change
  // of its work. Called under the file's lock, as the scheduler is, before the change is made.
  vfs::RequestNonce join(std::uint64_t n, const Bytes& after) {
    std::lock_guard lock(works_mutex);
    if (!open) works.push_back(Work{n, {}, {}});
    open = true;
    works.back().bound = FlushBound{nonce(n), after.size()};
    works.back().expected = after;
    return nonce(works.back().first);
  }
  void close() {
    std::lock_guard lock(works_mutex);
    open = false;
  }
  std::optional<Work> take() {
    std::lock_guard lock(works_mutex);
    if (works.empty()) return std::nullopt;
    Work work = std::move(works.front());
    works.pop_front();
    if (works.empty()) open = false;
    return work;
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
      if (random() % 8 == 0) file.close();
      if (random() % 8 == 0) {
        const std::uint64_t size = random() % kMaxSize;
        Bytes after = file.local;
        after.resize(size, 0);
        FileDataCache::Change change = cache.change(*file.reference);
        const DirtyChange stamp{nonce(n), file.join(n, after)};
        if (size > file.local.size()) {
          change.deallocate(FileOffset{file.local.size()}, size - file.local.size(), size, stamp);
        } else {
          change.set_file_size(size, stamp);
        }
        file.local = std::move(after);
        continue;
      }
      const std::uint64_t offset = random() % kMaxSize;
      const Bytes data = pattern(n, std::min<std::uint64_t>(1 + random() % PAGE, kMaxSize - offset));
      auto reservations = co_await cache.reserve_dirty(file.inode, FileOffset{offset}, data.size());
      EXPECT_TRUE(reservations);
      if (!reservations) co_return;
      const std::uint64_t end = offset + data.size();
      Bytes after = file.local;
      after.resize(std::max(file.local.size(), end), 0);
      std::copy(data.begin(), data.end(), after.begin() + static_cast<std::ptrdiff_t>(offset));
      {
        FileDataCache::Change change = cache.change(*file.reference);
        const DirtyChange stamp{nonce(n), file.join(n, after)};
        if (offset > file.local.size()) {
          change.deallocate(FileOffset{file.local.size()}, offset - file.local.size(), end, stamp);
        }
        change.write(std::move(*reservations), FileOffset{offset}, data, after.size(), stamp);
      }
      file.local = std::move(after);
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

  // One flush of a file's oldest pending work, its portions committed by tasks of their own; the server
  // applies each as it commits, and holds the file as the work left it once all have.
  auto flush_work = [&](SharedFile& file) -> asio::awaitable<void> {
    const std::optional<SharedFile::Work> work = file.take();
    if (!work) co_return;
    const auto start = cache.snapshot_for_flush(*file.reference, work->bound);
    if (start) {
      ++flushes;
      sollan_common::async::JoinSet<bool> commits(co_await asio::this_coro::executor);
      std::uint64_t offset = 0;
      while (auto dirty = cache.get_dirty_data(*file.reference, FileOffset{offset}, 254)) {
        auto portion = std::make_shared<Portion>(
            Portion{std::move(dirty->pieces), Range<>(offset, dirty->next_offset.value)});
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
      while (auto joined = co_await sollan_common::async::wait(commits.join_next()))
        EXPECT_TRUE(joined->has_value());
    }
    std::lock_guard lock(file.server_mutex);
    file.server.bytes.resize(work->bound.file_size);  // the size travels with the attributes
    EXPECT_EQ(file.server.bytes, work->expected)
        << "the flush of changes " << work->first << " to " << work->bound.up_to.value << " of "
        << sollan_common::debug::debug(file.inode);
  };
  // Every work of the file that is pending now.
  auto flush_file = [&](SharedFile& file) -> asio::awaitable<void> {
    for (;;) {
      {
        std::lock_guard lock(file.works_mutex);
        if (file.works.empty()) co_return;
      }
      co_await flush_work(file);
    }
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
    EXPECT_EQ(file.server.bytes, file.local) << sollan_common::debug::debug(file.inode);
    // Evicted pages are read from the server, under what the cache holds.
    CachedRead read = cache.read(*file.reference, FileOffset{0}, kMaxSize);
    if (!file.server.bytes.empty()) read.chain.apply_vec_under(0, file.server.bytes);
    EXPECT_EQ(flatten_to(read.chain, file.local.size()), file.local) << sollan_common::debug::debug(file.inode);
  }
}

}  // namespace
}  // namespace ostrel_client::cache::file
