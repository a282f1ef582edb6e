// Listings of one directory on the runtime's threads, through the product's service client to the
// in-memory file server, while other tasks create names in it and unlink names from it the way local
// operations do (a dirty entry, the change on the server, then the entry marked clean). Every listing must
// show each name created before it began and none unlinked before it began, whatever the interleaving.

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
#include <set>
#include <string>
#include <vector>

#include "ostrel_client/cache/cache_builder.h"
#include "ostrel_test_support/file_server.h"
#include "ostrel_test_support/in_process_service.h"
#include "sollan_common/debug.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::cache::directory {
namespace {

namespace asio = boost::asio;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;

// The directory inode, made under the server's root as "d".
constexpr std::uint64_t kDirectory = 20;
constexpr std::size_t kSeeded = 12;   // names on the server at the start, unlinked one by one
// Creator c's i-th name gets inode 1000 + 100c + i. For example, creator 1's fourth name gets
// 1103, so creators never collide while kCreated stays below 100.
constexpr std::size_t kCreated = 12;  // names each creator adds
constexpr std::size_t kCreators = 2;
constexpr std::size_t kListers = 3;
constexpr std::size_t kListings = 25;

// Reposts the coroutine on its own executor, so other tasks on the runtime may run before it
// resumes.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::string seeded_name(std::size_t i) {
  return "seed-" + std::to_string(i);
}
std::string created_name(std::size_t creator, std::size_t i) {
  return "new-" + std::to_string(creator) + "-" + std::to_string(i);
}

TEST(DirectoryListingRace, ListingsShowEveryChangeMadeBeforeThemWhileChangesGoOn) {
  ostrel_test_support::TestFileServer files;
  files.add_directory(ostrel_test_support::TestFileServer::kRoot, "d", kDirectory);
  for (std::size_t i = 0; i < kSeeded; ++i) files.add_file(kDirectory, seeded_name(i), 100 + i, "");
  // With pages of three, listing up to 36 names takes many pages, giving the other tasks room to
  // change the directory during a listing.
  files.set_page_size(3);
  const service::client::OwnedOstrelServiceClient service =
      ostrel_test_support::make_in_process_service(files);

  // Four threads, so listers, creators and the unlinker really run at once.
  sollan_common::runtime::Runtime runtime(4);
  auto [status, notifications] = filesystem_status::FileSystemStatus::create();
  CacheBuilder builder;
  builder.directory_capacity = 1000;
  // Changes on the server make listings start again; their waits only let the other tasks run.
  const Cache cache = builder.build(
      InodeIdV1{1}, status,
      CacheTimeSource{sollan_common::context::steady_clock(),
                      [](std::chrono::milliseconds) -> asio::awaitable<void> { co_await yield(); }});
  const DirectoryEntryCache& directories = cache.directory_cache();
  // Adding one after fetch_add makes nonces start at 1, and each change gets a distinct one.
  std::atomic<std::uint64_t> nonces = 0;
  // Each counter is stored only after the dirty cache entry for that name exists. A lister that
  // reads n before it starts therefore knows names [0, n) are already in the cache.
  std::atomic<std::size_t> unlinked = 0;  // seeded names [0, unlinked) are unlinked here
  std::atomic<std::size_t> created[kCreators] = {};
  std::atomic<std::size_t> failures = 0;

  // Follows a local create: a dirty entry under its nonce, a yield during which the server still
  // lacks the name, the name added on the server, then the entry marked clean with the same nonce.
  auto creator = [&](std::size_t index) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kCreated; ++i) {
      const vfs::RequestNonce nonce{nonces.fetch_add(1) + 1};
      const std::string name = created_name(index, i);
      const InodeIdV1 child{1000 + index * 100 + i};
      (void)directories.insert(InodeIdV1{kDirectory}, DirectoryEntryName(name), child, std::nullopt,
                               LocalChange{nonce});
      created[index].store(i + 1);
      co_await yield();
      files.add_file(kDirectory, name, child.value, "");
      directories.mark_clean(nonce, InodeIdV1{kDirectory}, DirectoryEntryName(name));
    }
  };
  // Same order for unlinks: a dirty absence, a window in which the server still lists the name,
  // its removal there, then the mark clean.
  auto unlinker = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kSeeded; ++i) {
      const vfs::RequestNonce nonce{nonces.fetch_add(1) + 1};
      (void)directories.insert_no_entry(InodeIdV1{kDirectory}, DirectoryEntryName(seeded_name(i)),
                                        std::nullopt, LocalChange{nonce});
      unlinked.store(i + 1);
      co_await yield();
      files.edit([&](ostrel_test_support::DiskModel& model) {
        (void)model.unlink(ostrel_test_support::Actor{}, kDirectory, seeded_name(i));
      });
      directories.mark_clean(nonce, InodeIdV1{kDirectory}, DirectoryEntryName(seeded_name(i)));
    }
  };
  // Each lister works on its own copy of the service client. It reads the counters before listing,
  // so it checks only changes made before its listing began.
  auto lister = [&]() -> asio::awaitable<void> {
    service::client::OwnedOstrelServiceClient own = service;
    for (std::size_t listing = 0; listing < kListings; ++listing) {
      const std::size_t gone_before = unlinked.load();
      std::size_t made_before[kCreators];
      for (std::size_t c = 0; c < kCreators; ++c) made_before[c] = created[c].load();
      auto directory = cache.get_inode_ref(InodeIdV1{kDirectory});
      // The first lister to find the inode missing inserts it as a directory that never expires
      // and is known to the server.
      if (!directory) {
        directory = cache.insert_inode(InodeIdV1{kDirectory},
                                       InodeMetadata{.inode_type = vfs::InodeType::Directory,
                                                     .attributes = vfs::InodeAttributes{},
                                                     .validity = CacheValidity::NeverExpires{},
                                                     .is_deleted = false,
                                                     .known_to_server = true},
                                       std::nullopt);
      }
      if (!directory) directory = cache.get_inode_ref(InodeIdV1{kDirectory});
      auto snapshot = co_await directories.snapshot_and_synchronize_directory(
          *directory, *own, std::nullopt, Synchronize::WithServer, SnapshotExtent::AllEntries);
      if (!snapshot) {
        ADD_FAILURE() << sollan_common::debug::debug(snapshot.error());
        failures.fetch_add(1);
        co_return;
      }
      std::set<std::string> names;
      // Offsets must run one by one from FIRST_ENTRY_OFFSET, and no name may appear twice.
      std::uint64_t offset = FIRST_ENTRY_OFFSET;
      for (const vfs::DirectoryEntry& entry : snapshot->entries) {
        if (entry.offset.value != offset++) ADD_FAILURE() << "offsets out of order";
        if (!names.insert(std::string(entry.name.bytes())).second) ADD_FAILURE() << "listed twice";
      }
      for (std::size_t i = 0; i < gone_before; ++i) {
        if (names.contains(seeded_name(i))) {
          ADD_FAILURE() << seeded_name(i) << " was unlinked before the listing began";
          failures.fetch_add(1);
        }
      }
      for (std::size_t c = 0; c < kCreators; ++c) {
        for (std::size_t i = 0; i < made_before[c]; ++i) {
          if (!names.contains(created_name(c, i))) {
            ADD_FAILURE() << created_name(c, i) << " was created before the listing began";
            failures.fetch_add(1);
          }
        }
      }
    }
  };

  // Three listers, two creators and one unlinker, each tracked through a future.
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < kListers; ++i)
    done.push_back(asio::co_spawn(runtime.get_executor(), lister(), asio::use_future));
  for (std::size_t i = 0; i < kCreators; ++i) {
    done.push_back(asio::co_spawn(runtime.get_executor(), creator(i), asio::use_future));
  }
  done.push_back(asio::co_spawn(runtime.get_executor(), unlinker(), asio::use_future));
  for (auto& future : done) {
    // Sixty seconds per task, so a stuck task fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a task is stuck";
    future.get();
  }
  EXPECT_EQ(failures.load(), 0u);

  // Quiet now: one more listing shows exactly what the server holds.
  auto directory = cache.get_inode_ref(InodeIdV1{kDirectory});
  ASSERT_TRUE(directory);
  auto final_listing = asio::co_spawn(
      runtime.get_executor(),
      directories.snapshot_and_synchronize_directory(*directory, *service, std::nullopt,
                                                     Synchronize::WithServer, SnapshotExtent::AllEntries),
      asio::use_future);
  auto snapshot = final_listing.get();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->entries.size(), kCreators * kCreated);
  for (const auto& [key, counts] : directories.engine().all_entry_counts()) {
    EXPECT_EQ(counts.references + counts.reservations, 0u) << sollan_common::debug::debug(key);
    EXPECT_TRUE(counts.evictable) << sollan_common::debug::debug(key) << ": every change was marked clean";
  }
}

}  // namespace
}  // namespace ostrel_client::cache::directory
