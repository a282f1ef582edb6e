// The file-system object's shared pieces under concurrency: request nonces taken on many threads, lock
// sets over overlapping keys built in opposite orders, and lookups and attribute loads of the same names
// on the runtime's workers against the in-memory file server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../operations_fs_fixture.h"
#include "ostrel_client/locker.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sollan_common::debug::debug;

template <class Ref>
bool is_locked(const Ref& reference) {
  return debug(*reference.value()).find("<locked>") != std::string::npos;
}

TEST(RequestNonceRace, EveryNonceIsGivenOnceAndEachThreadSeesThemGrow) {
  FileSystemWorld world;
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kEach = 2000;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kEach; ++i) taken[t].push_back(world.fs.get_next_request_nonce().value);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& sequence : taken) {
    EXPECT_EQ(std::ranges::adjacent_find(sequence, std::greater_equal<>{}), sequence.end())
        << "strictly increasing";
    all.insert(sequence.begin(), sequence.end());
  }
  EXPECT_EQ(all.size(), kThreads * kEach);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

// Two operations that list the same keys in opposite orders take them in one order, so neither waits for
// the other in a cycle (a deadlock would hang the test; an inverted order is what ThreadSanitizer reports).
TEST(LockSetRace, OppositelyBuiltSetsOverTheSameKeysNeverDeadlock) {
  FileSystemWorld world;
  const cache::InodeRef first = world.cached(attributes_of(5));
  const cache::InodeRef second = world.cached(attributes_of(6));
  auto entry = world.directories().insert(id(5), name("e"), id(6), std::nullopt,
                                          cache::directory::ServerAnswer{world.now()});
  const cache::directory::DirectoryEntryRef dentry = *std::move(entry).take_reference();

  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kRounds = 2000;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kRounds; ++i) {
        locker::LockSet set;
        std::optional<locker::LockSlot<locker::InodeMetadataGuard>> parent_slot;
        std::optional<locker::LockSlot<locker::InodeMetadataGuard>> child_slot;
        if ((t + i) % 2 == 0) {
          set.directory_entry(dentry);
          child_slot = set.inode_metadata(second);
          parent_slot = set.inode_metadata(first);
        } else {
          parent_slot = set.inode_metadata(first);
          child_slot = set.inode_metadata(second);
          set.directory_entry(dentry);
        }
        locker::LockedValues locked = set.lock();
        locker::InodeMetadataGuard parent = locked.take(*parent_slot);
        locker::InodeMetadataGuard child = locked.take(*child_slot);
        ++parent->attributes.nlink;
        ++child->attributes.nlink;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(first.read()->attributes.nlink, 1 + kThreads * kRounds);
  EXPECT_EQ(second.read()->attributes.nlink, 1 + kThreads * kRounds);
}

// The set is built with the later key first; while another thread holds that key, the set has already
// taken the earlier one.
TEST(LockSetRace, TakesTheEarlierKeyFirstWhateverOrderTheSetWasBuiltIn) {
  FileSystemWorld world;
  const cache::InodeRef earlier = world.cached(attributes_of(5));
  const cache::InodeRef later = world.cached(attributes_of(6));

  auto held = std::make_unique<locker::InodeMetadataGuard>(later.value());
  auto locking = std::async(std::launch::async, [&] {
    locker::LockSet set;
    set.inode_metadata(later);
    const auto earlier_slot = set.inode_metadata(earlier);
    locker::LockedValues locked = set.lock();
    return locked.take(earlier_slot)->attributes.inode_id;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!is_locked(earlier) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(is_locked(earlier)) << "the set waits on the later key holding the earlier one";
  EXPECT_EQ(locking.wait_for(0s), std::future_status::timeout);
  held.reset();
  EXPECT_EQ(locking.get(), id(5));
  EXPECT_FALSE(is_locked(earlier));
}

TEST(LookupRace, ConcurrentLookupsAgreeAndLeaveOneEntryPerName) {
  FileSystemWorld world;
  constexpr std::uint64_t kDirectory = 20;
  constexpr std::size_t kNames = 6;
  world.files.add_directory(1, "d", kDirectory);
  for (std::uint64_t i = 0; i < kNames; ++i)
    world.files.add_file(kDirectory, "f" + std::to_string(i), 100 + i, "x");
  world.files.set_page_size(2);  // most names need a lookup of their own

  sollan_common::runtime::Runtime runtime(4);
  std::vector<std::future<std::expected<lookup::LookupResult, err::FileError>>> lookups;
  for (std::size_t round = 0; round < 4; ++round) {
    for (std::uint64_t i = 0; i < kNames; ++i) {
      lookups.push_back(ostrel_test_support::spawn_on(
          runtime, world.fs.lookup_inode(id(kDirectory), name("f" + std::to_string(i)), std::nullopt)));
    }
    lookups.push_back(ostrel_test_support::spawn_on(
        runtime, world.fs.lookup_inode(id(kDirectory), name("missing"), std::nullopt)));
  }
  for (std::size_t n = 0; n < lookups.size(); ++n) {
    auto result = lookups[n].get();
    ASSERT_TRUE(result) << debug(result.error());
    const std::size_t i = n % (kNames + 1);
    if (i == kNames) {
      EXPECT_TRUE(result->as_entry_not_found());
    } else {
      ASSERT_TRUE(result->as_found()) << i;
      EXPECT_EQ(result->unwrap_attributes().key(), id(100 + i));
      EXPECT_EQ(result->unwrap_attributes().read()->attributes.inode_id, id(100 + i));
    }
  }
  lookups.clear();
  for (std::uint64_t i = 0; i < kNames; ++i) {
    auto entry = world.directories().lookup(id(kDirectory), name("f" + std::to_string(i)));
    ASSERT_TRUE(entry) << i;
    ASSERT_TRUE(entry->read()->as_positive());
    EXPECT_EQ(entry->read()->as_positive()->inode_id, id(100 + i));
  }
  EXPECT_TRUE(world.files.check_consistency().empty());
}

// A lookup that fetched the whole listing marks the directory complete; a lookup of the same name that
// missed the cache just before must then find the entry, not decide from the complete listing that the
// name does not exist (nor record that over the entry).
TEST(LookupRace, LookupsOfOneNameOnAColdCacheAllFindIt) {
  constexpr std::size_t kRounds = 60;
  constexpr std::size_t kLookups = 24;
  sollan_common::runtime::Runtime runtime(4);
  for (std::size_t round = 0; round < kRounds; ++round) {
    FileSystemWorld world;
    world.files.add_directory(1, "d", 20);
    world.files.add_directory(1, "e", 21);
    std::vector<std::future<std::expected<lookup::LookupResult, err::FileError>>> lookups;
    for (std::size_t n = 0; n < kLookups; ++n)
      lookups.push_back(ostrel_test_support::spawn_on(runtime, world.fs.lookup_inode(id(1), name("d"), std::nullopt)));
    for (std::size_t n = 0; n < kLookups; ++n) {
      auto result = lookups[n].get();
      ASSERT_TRUE(result) << debug(result.error());
      ASSERT_TRUE(result->as_found()) << "round " << round << ", lookup " << n;
      EXPECT_EQ(result->unwrap_attributes().key(), id(20));
    }
    lookups.clear();
    auto entry = world.directories().lookup(id(1), name("d"));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->read()->as_positive()) << "round " << round;
  }
}

TEST(AttributeLoadRace, ConcurrentLoadsOfOneInodeShareOneEntry) {
  FileSystemWorld world;
  world.files.add_file(1, "f", 10, "hello");
  sollan_common::runtime::Runtime runtime(4);
  std::vector<std::future<std::expected<cache::InodeRef, err::FileError>>> loads;
  for (int i = 0; i < 16; ++i) {
    loads.push_back(
        ostrel_test_support::spawn_on(runtime, world.fs.get_or_load_attributes(id(10), std::nullopt)));
  }
  for (auto& load : loads) {
    auto reference = load.get();
    ASSERT_TRUE(reference) << debug(reference.error());
    EXPECT_EQ(reference->read()->attributes.size, 5u);
  }
  loads.clear();
  EXPECT_GE(world.requests(kGetAttributes), 1u);
  EXPECT_LE(world.requests(kGetAttributes), 16u);
  EXPECT_EQ(world.cache.inode_cache().entry_count(), 2u) << "the root and the file";
}

}  // namespace
}  // namespace ostrel_client::operations
