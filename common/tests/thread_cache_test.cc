#include "sollan_common/allocator/thread_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace sollan_common::allocator {
namespace {

// Every test closes its caches: what a cache still keeps would otherwise leak.
struct ClosedAtEnd {
  ThreadCache& cache;
  ~ClosedAtEnd() { cache.close(); }
};

TEST(ThreadCache, AFreedBlockServesTheNextRequestOfItsSize) {
  ThreadCache cache;
  ClosedAtEnd closing{cache};
  void* block = cache.allocate(100);
  std::memset(block, 0xab, 100);
  cache.deallocate(block);
  EXPECT_EQ(cache.kept_for(100), 1u);
  EXPECT_EQ(cache.allocate(112), block);  // the same size class
  EXPECT_EQ(cache.kept_for(100), 0u);
  cache.deallocate(block);
}

TEST(ThreadCache, ABlockMadeByOneCacheIsKeptByTheOneThatFreesIt) {
  ThreadCache maker;
  ThreadCache freer;
  ClosedAtEnd closing_maker{maker};
  ClosedAtEnd closing_freer{freer};
  void* block = maker.allocate(48);
  freer.deallocate(block);
  EXPECT_EQ(maker.kept_for(48), 0u);
  EXPECT_EQ(freer.allocate(48), block);
  freer.deallocate(block);
}

// Blocks of the C allocator, of any size, are handed out only for requests they hold: each is looked for
// from the smallest request up, and the request that finds it fills it whole (checked by AddressSanitizer).
TEST(ThreadCache, ABlockOfTheCAllocatorServesOnlyRequestsItHolds) {
  for (std::size_t size : {16u, 17u, 24u, 31u, 100u, 1000u, 1024u, 1100u}) {
    SCOPED_TRACE(size);
    ThreadCache cache;
    ClosedAtEnd closing{cache};
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    cache.deallocate(block);
    std::size_t served_request = 0;
    std::vector<void*> taken;
    for (std::size_t request = 1; request <= ThreadCache::kLargestCachedBytes && served_request == 0;
         request += ThreadCache::kGranule) {
      void* got = cache.allocate(request);
      std::memset(got, 0xcd, request);
      taken.push_back(got);
      if (got == block) served_request = request;
    }
    for (void* got : taken) cache.deallocate(got);
    if (size <= ThreadCache::kLargestCachedBytes) {
      EXPECT_NE(served_request, 0u);
    }
    EXPECT_LE(served_request, size + ThreadCache::kGranule);
  }
}

TEST(ThreadCache, ASizeClassKeepsAtMostItsShareAndFreesTheRest) {
  ThreadCache cache;
  ClosedAtEnd closing{cache};
  const std::size_t bound = ThreadCache::kCachedBytesPerClass / 1024;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < bound + 10; ++i) blocks.push_back(cache.allocate(1024));
  for (void* block : blocks) cache.deallocate(block);
  EXPECT_EQ(cache.kept_for(1024), bound);
}

TEST(ThreadCache, LargeBlocksAreNeitherServedNorKept) {
  ThreadCache cache;
  ClosedAtEnd closing{cache};
  const std::size_t large = 4 * ThreadCache::kLargestCachedBytes;
  void* block = cache.allocate(large);
  std::memset(block, 0, large);
  cache.deallocate(block);
  EXPECT_EQ(cache.kept_for(large), 0u);
  EXPECT_EQ(cache.kept_for(ThreadCache::kLargestCachedBytes), 0u);
}

TEST(ThreadCache, AnEmptyRequestGetsABlockOfItsOwn) {
  ThreadCache cache;
  ClosedAtEnd closing{cache};
  void* first = cache.allocate(0);
  void* second = cache.allocate(0);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  cache.deallocate(first);
  cache.deallocate(second);
  cache.deallocate(nullptr);
  EXPECT_EQ(cache.kept_for(0), 2u);
}

TEST(ThreadCache, AClosedCacheFreesWhatItKeptAndKeepsNothingMore) {
  ThreadCache cache;
  void* kept = cache.allocate(64);
  cache.deallocate(kept);
  ASSERT_EQ(cache.kept_for(64), 1u);
  cache.close();
  EXPECT_EQ(cache.kept_for(64), 0u);
  void* later = cache.allocate(64);
  std::memset(later, 0, 64);
  cache.deallocate(later);
  EXPECT_EQ(cache.kept_for(64), 0u);
}

}  // namespace
}  // namespace sollan_common::allocator
