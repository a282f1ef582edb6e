#include "sollan_common/allocator/thread_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sollan_common::allocator {
namespace {

// Every test closes its caches and lets its depot go: what they still hold would otherwise leak.
struct ClosedAtEnd {
  ThreadCache& cache;
  ~ClosedAtEnd() { cache.close(); }
};

// What a full free list of blocks for requests of `size` bytes (a multiple of the granule) is counted at.
std::size_t full_list_bytes(std::size_t size) {
  return kCachedBytesPerClass / size * detail::counted_bytes(size / kGranule);
}

// Whether `block` is filed under the size class of requests of `size` bytes: the C allocator may hand out a
// recycled block somewhat larger than asked for, which a cache files under a larger class.
bool files_under(void* block, std::size_t size) {
  return usable_size(block) / kGranule == (size + kGranule - 1) / kGranule;
}

// `count` blocks of `cache` for requests of `size` bytes, each filed under that size's class.
std::vector<void*> make_exactly(ThreadCache& cache, std::size_t size, std::size_t count) {
  std::vector<void*> blocks;
  std::vector<void*> others;  // kept until the end, so that the C allocator does not hand them out again
  while (blocks.size() < count) {
    void* block = cache.allocate(size);
    (files_under(block, size) ? blocks : others).push_back(block);
  }
  for (void* other : others) std::free(other);
  return blocks;
}

// Makes `count` blocks for requests of `size` bytes, each filed under that size's class, then frees them all.
void make_and_free(ThreadCache& cache, std::size_t size, std::size_t count) {
  for (void* block : make_exactly(cache, size, count)) cache.deallocate(block);
}

TEST(ThreadCache, AFreedBlockServesTheNextRequestOfItsSize) {
  BlockDepot depot;
  ThreadCache cache(depot);
  ClosedAtEnd closing{cache};
  void* block = make_exactly(cache, 100, 1).front();
  std::memset(block, 0xab, 100);
  cache.deallocate(block);
  EXPECT_EQ(cache.kept_for(100), 1u);
  EXPECT_EQ(cache.allocate(112), block);  // the same size class
  EXPECT_EQ(cache.kept_for(100), 0u);
  cache.deallocate(block);
}

TEST(ThreadCache, ABlockMadeByOneCacheIsKeptByTheOneThatFreesIt) {
  BlockDepot depot;
  ThreadCache maker(depot);
  ThreadCache freer(depot);
  ClosedAtEnd closing_maker{maker};
  ClosedAtEnd closing_freer{freer};
  void* block = make_exactly(maker, 48, 1).front();
  freer.deallocate(block);
  EXPECT_EQ(maker.kept_for(48), 0u);
  EXPECT_EQ(freer.allocate(48), block);
  freer.deallocate(block);
}

// Blocks of the C allocator, of any size, are handed out only for requests they hold: each is looked for
// from the smallest request up, and the request that finds it fills it whole (checked by AddressSanitizer).
TEST(ThreadCache, ABlockOfTheCAllocatorServesOnlyRequestsItHolds) {
  for (std::size_t size : {16u, 17u, 24u, 31u, 100u, 1000u, 4096u, 4200u}) {
    SCOPED_TRACE(size);
    BlockDepot depot;
    ThreadCache cache(depot);
    ClosedAtEnd closing{cache};
    void* block = std::malloc(size);
    EXPECT_NE(block, nullptr);
    if (block == nullptr) continue;
    const std::size_t usable = usable_size(block);
    cache.deallocate(block);
    std::size_t served_request = 0;
    std::vector<void*> taken;
    for (std::size_t request = 1; request <= kLargestCachedBytes && served_request == 0;
         request += kGranule) {
      void* got = cache.allocate(request);
      std::memset(got, 0xcd, request);
      taken.push_back(got);
      if (got == block) served_request = request;
    }
    for (void* got : taken) cache.deallocate(got);
    if (usable / kGranule <= kLargestCachedBytes / kGranule) {
      EXPECT_NE(served_request, 0u);
    }
    EXPECT_LE(served_request, usable);
  }
}

TEST(ThreadCache, LargeBlocksAreNeitherServedNorKept) {
  BlockDepot depot;
  ThreadCache cache(depot);
  ClosedAtEnd closing{cache};
  const std::size_t large = 4 * kLargestCachedBytes;
  void* block = cache.allocate(large);
  std::memset(block, 0, large);
  cache.deallocate(block);
  EXPECT_EQ(cache.kept_for(large), 0u);
  EXPECT_EQ(cache.kept_for(kLargestCachedBytes), 0u);
  EXPECT_EQ(depot.held_bytes(), 0u);
}

TEST(ThreadCache, AnEmptyRequestGetsABlockOfItsOwn) {
  BlockDepot depot;
  ThreadCache cache(depot);
  ClosedAtEnd closing{cache};
  void* first = cache.allocate(0);
  void* second = cache.allocate(0);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  cache.deallocate(first);
  cache.deallocate(second);
  cache.deallocate(nullptr);
}

TEST(ThreadCache, AClosedCacheFreesWhatItKeptAndKeepsNothingMore) {
  BlockDepot depot;
  ThreadCache cache(depot);
  make_and_free(cache, 64, 1);
  ASSERT_EQ(cache.kept_for(64), 1u);
  cache.close();
  EXPECT_EQ(cache.kept_for(64), 0u);
  void* later = cache.allocate(64);
  std::memset(later, 0, 64);
  cache.deallocate(later);
  EXPECT_EQ(cache.kept_for(64), 0u);
}

// One thread frees what another makes: the freeing cache's full list goes to the depot, and the making
// cache, out of blocks, takes it from there.
TEST(ThreadCache, AFullSizeClassFeedsAnotherCacheThroughTheDepot) {
  BlockDepot depot;
  ThreadCache maker(depot);
  ThreadCache freer(depot);
  ClosedAtEnd closing_maker{maker};
  ClosedAtEnd closing_freer{freer};
  const std::size_t full = kCachedBytesPerClass / 1024;
  const std::vector<void*> made = make_exactly(maker, 1024, full + 1);
  for (void* block : made) freer.deallocate(block);
  EXPECT_EQ(freer.kept_for(1024), 1u);
  EXPECT_EQ(depot.held_bytes(), full_list_bytes(1024));

  void* again = maker.allocate(1024);
  EXPECT_NE(std::find(made.begin(), made.end(), again), made.end());
  EXPECT_EQ(maker.kept_for(1024), full - 1);
  EXPECT_EQ(depot.held_bytes(), 0u);
  maker.deallocate(again);
}

TEST(ThreadCache, AClosedCacheTakesNothingFromTheDepot) {
  BlockDepot depot;
  ThreadCache freer(depot);
  ThreadCache closed(depot);
  ClosedAtEnd closing_freer{freer};
  make_and_free(freer, 1024, kCachedBytesPerClass / 1024 + 1);
  ASSERT_EQ(depot.held_bytes(), full_list_bytes(1024));
  closed.close();
  void* block = closed.allocate(1024);
  EXPECT_EQ(depot.held_bytes(), full_list_bytes(1024));
  closed.deallocate(block);
}

// A depot holds a few lists of a size class and a bounded number of bytes in all; a list past either
// bound is freed by the cache that had it.
TEST(BlockDepot, HoldsAtMostItsBoundsAndTheCacheFreesWhatIsPast) {
  BlockDepot depot;
  ThreadCache cache(depot);
  ClosedAtEnd closing{cache};
  const std::size_t one_class_lists = kDepotListsPerClass + 2;
  make_and_free(cache, kLargestCachedBytes,
                one_class_lists * (kCachedBytesPerClass / kLargestCachedBytes) + 1);
  EXPECT_EQ(depot.held_bytes(), kDepotListsPerClass * full_list_bytes(kLargestCachedBytes));

  for (std::size_t size = kLargestCachedBytes - kGranule;
       depot.held_bytes() + kCachedBytesPerClass <= kDepotBytes; size -= kGranule) {
    make_and_free(cache, size, one_class_lists * (kCachedBytesPerClass / size) + 1);
  }
  const std::size_t held = depot.held_bytes();
  EXPECT_LE(held, kDepotBytes);
  make_and_free(cache, 64, 4 * (kCachedBytesPerClass / 64) + 1);
  EXPECT_EQ(depot.held_bytes(), held);
}

// A thread that frees far more than its bound, in every size class, keeps no more than the bound: counted,
// and measured as the usable bytes of the blocks it hands out again.
TEST(ThreadCache, KeepsNoMoreThanItsBoundWhateverItFrees) {
  BlockDepot depot;
  ThreadCache cache(depot);
  ClosedAtEnd closing{cache};
  std::size_t freed_bytes = 0;
  for (std::size_t size = kGranule; size <= kLargestCachedBytes; size += kGranule) {
    const std::size_t count = kCachedBytesPerClass / size;
    make_and_free(cache, size, count);
    freed_bytes += count * size;
    ASSERT_LE(cache.kept_bytes(), kKeptBytesPerThread) << size;
  }
  ASSERT_GT(freed_bytes, 4 * kKeptBytesPerThread);
  EXPECT_GT(cache.kept_bytes(), kKeptBytesPerThread / 2);  // it still keeps what fits

  std::size_t counted = 0;
  for (std::size_t size = kGranule; size <= kLargestCachedBytes; size += kGranule)
    counted += cache.kept_for(size) * detail::counted_bytes(size / kGranule);
  EXPECT_EQ(counted, cache.kept_bytes());

  std::size_t usable = 0;
  std::vector<void*> handed_out;
  for (std::size_t size = kGranule; size <= kLargestCachedBytes; size += kGranule) {
    for (std::size_t kept = cache.kept_for(size); kept > 0; --kept) {
      handed_out.push_back(cache.allocate(size));
      usable += usable_size(handed_out.back());
    }
  }
  EXPECT_LE(usable, kKeptBytesPerThread);
  EXPECT_EQ(cache.kept_bytes(), 0u);
  for (void* block : handed_out) std::free(block);
}

// A full class whose list the depot refuses frees one batch of it, not the whole list, and keeps the rest.
TEST(ThreadCache, AFullClassThatTheDepotRefusesFreesOneBatch) {
  BlockDepot depot;
  ThreadCache filler(depot);
  ThreadCache cache(depot);
  ClosedAtEnd closing_filler{filler};
  ClosedAtEnd closing{cache};
  const std::size_t size = 64;
  const std::size_t capacity = kCachedBytesPerClass / size;
  // Made before the depot fills up: the cache would otherwise take a list from it.
  const std::vector<void*> blocks = make_exactly(cache, size, capacity + 1);
  make_and_free(filler, size, kDepotListsPerClass * capacity + 1);
  ASSERT_EQ(depot.held_bytes(), kDepotListsPerClass * full_list_bytes(size));

  for (std::size_t i = 0; i < capacity; ++i) cache.deallocate(blocks[i]);
  ASSERT_EQ(cache.kept_for(size), capacity);
  cache.deallocate(blocks[capacity]);
  EXPECT_EQ(cache.kept_for(size), capacity - kFreedPerCall + 1);
  EXPECT_EQ(depot.held_bytes(), kDepotListsPerClass * full_list_bytes(size));
}

// A cache at its thread's bound frees a block of a class that keeps one: the bound, not the class, refuses
// it, so the room comes from the class that keeps the most bytes, whose list the depot takes whole.
TEST(ThreadCache, TheThreadsBoundTakesRoomFromTheClassThatKeepsTheMost) {
  BlockDepot depot;
  ThreadCache cache(depot);
  ClosedAtEnd closing{cache};
  const auto counted = [](std::size_t size) { return detail::counted_bytes(size / kGranule); };
  // All made before any is freed, so that none comes from the cache's own lists.
  const std::vector<void*> own = make_exactly(cache, 48, 2);
  const std::vector<void*> fullest = make_exactly(cache, kGranule, kCachedBytesPerClass / kGranule);
  std::vector<std::vector<void*>> largest;  // full lists of the largest classes, up to near the bound
  std::size_t kept = counted(48) + full_list_bytes(kGranule);
  for (std::size_t size = kLargestCachedBytes; kept + full_list_bytes(size) <= kKeptBytesPerThread;
       size -= kGranule) {
    largest.push_back(make_exactly(cache, size, kCachedBytesPerClass / size));
    kept += full_list_bytes(size);
  }
  // Up to less than one of `own` below the bound.
  const std::vector<void*> top_up =
      make_exactly(cache, 2 * kGranule, (kKeptBytesPerThread - kept) / counted(2 * kGranule));

  cache.deallocate(own[0]);
  for (void* block : fullest) cache.deallocate(block);
  for (const std::vector<void*>& list : largest) {
    for (void* block : list) cache.deallocate(block);
  }
  for (void* block : top_up) cache.deallocate(block);
  ASSERT_EQ(depot.held_bytes(), 0u);  // nothing was refused so far
  ASSERT_EQ(cache.kept_for(48), 1u);
  ASSERT_GT(cache.kept_bytes() + counted(48), kKeptBytesPerThread);

  cache.deallocate(own[1]);
  EXPECT_EQ(depot.held_bytes(), full_list_bytes(kGranule));
  EXPECT_EQ(cache.kept_for(kGranule), 0u);
  EXPECT_EQ(cache.kept_for(48), 2u);
}

// The first word of a block on another 4 KiB page than `block`, freed alone into `cache`: a link ending a list.
std::uintptr_t end_link_of_another_page(ThreadCache& cache, const void* block) {
  const auto page = [](const void* at) { return reinterpret_cast<std::uintptr_t>(at) >> 12; };
  std::vector<void*> same_page;
  void* other = cache.allocate(1024);
  while (page(other) == page(block)) {
    same_page.push_back(other);
    other = cache.allocate(1024);
  }
  for (void* unused : same_page) std::free(unused);
  cache.deallocate(other);
  std::uintptr_t link;
  std::memcpy(&link, other, sizeof link);
  return link;
}

// What a use after free most often writes over a freed block's first word, and a link copied from a freed
// block of another page, end the process when the block's list reaches it instead of handing out a wild
// pointer later. Each is written over the list's last block, where a copied link is caught too.
TEST(ThreadCacheDeathTest, AFreedBlockWrittenToEndsTheProcessWhenItsListReachesIt) {
  alignas(16) static char elsewhere[16];
  const struct {
    const char* what;
    std::uintptr_t (*written)(ThreadCache& cache, const void* block);
  } cases[] = {
      {"zero", [](ThreadCache&, const void*) -> std::uintptr_t { return 0; }},
      {"a pointer", [](ThreadCache&, const void*) { return reinterpret_cast<std::uintptr_t>(&elsewhere); }},
      {"a count", [](ThreadCache&, const void*) -> std::uintptr_t { return 1; }},
      {"text", [](ThreadCache&, const void*) -> std::uintptr_t { return 0x6f6c6c6568; }},
      {"the end-of-list link of a block of another page", end_link_of_another_page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          BlockDepot depot;
          ThreadCache cache(depot);
          const std::vector<void*> blocks = make_exactly(cache, 48, 2);
          cache.deallocate(blocks[0]);  // the list's last block
          cache.deallocate(blocks[1]);
          const std::uintptr_t written = c.written(cache, blocks[0]);
          std::memcpy(blocks[0], &written, sizeof written);  // the use after free
          cache.allocate(48);
          cache.allocate(48);
        },
        "a freed block was written to after it was freed");
  }
}

// Blocks that are handed out again keep their contents but for the link: an intact list never trips
// the check, whatever the order of frees and allocations.
TEST(ThreadCache, IntactListsPassTheChecks) {
  BlockDepot depot;
  ThreadCache cache(depot);
  ClosedAtEnd closing{cache};
  std::vector<void*> live;
  unsigned state = 1;
  for (int step = 0; step < 20000; ++step) {
    state = state * 1103515245u + 12345u;
    const std::size_t size = 1 + (state >> 8) % kLargestCachedBytes;
    if (live.empty() || (state >> 20) % 3 != 0) {
      live.push_back(cache.allocate(size));
      std::memset(live.back(), 0x5a, size);
    } else {
      const std::size_t at = (state >> 4) % live.size();
      cache.deallocate(live[at]);
      live[at] = live.back();
      live.pop_back();
    }
  }
  for (void* block : live) cache.deallocate(block);
  EXPECT_LE(cache.kept_bytes(), kKeptBytesPerThread);
}

}  // namespace
}  // namespace sollan_common::allocator
