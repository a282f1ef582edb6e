// Directory snapshots: what the cache alone answers, how the server's listing is merged under local
// changes page by page, what the cache learns and forgets from it, when the directory becomes complete,
// and the back-off when the directory changes during the listing. Against a scripted service for exact
// sequences, and against the in-memory file server through the product's service client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cache_fixture.h"
#include "ostrel_test_support/file_server.h"
#include "ostrel_test_support/in_process_service.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::cache::directory {
namespace {

using namespace cache::testing;
using namespace std::chrono_literals;
using ostrel_test_support::run;
using sollan_common::debug::debug;
using sollan_common::log::Level;
using sollan_common::log::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Log target of the directory module; the tests keep only messages from it.
constexpr std::string_view kTarget = "ostrel_client::cache::directory";
// Caller passed with each listing; the tests check that every request carries it.
const sollan_common::types::UnixUserV1 kCaller{1000, 100};

struct SyncWorld : CacheWorld {
  using CacheWorld::CacheWorld;

  // Reuses a cached reference to the inode, or inserts a directory that never expires and is known
  // to the server. Throws when the cache has no room, so the test fails at once instead of listing
  // nothing.
  InodeRef directory(std::uint64_t inode) {
    if (auto cached = cache.get_inode_ref(id(inode))) return std::move(*cached);
    auto reference =
        cache.insert_inode(id(inode),
                           InodeMetadata{.inode_type = vfs::InodeType::Directory,
                                         .attributes = attributes_of(inode, vfs::InodeType::Directory, 4096),
                                         .validity = CacheValidity::NeverExpires{},
                                         .is_deleted = false,
                                         .known_to_server = true},
                           std::nullopt);
    if (!reference) throw std::runtime_error("no room for the directory");
    return std::move(*reference);
  }

  // Defaults to directory inode 2, synchronizing with the server and asking for all entries; run
  // drives the coroutine to completion.
  std::expected<DirectorySnapshot, err::FileError> snapshot(
      service::client::OstrelService& service, std::uint64_t inode = 2,
      Synchronize synchronize = Synchronize::WithServer, SnapshotExtent extent = SnapshotExtent::AllEntries) {
    const InodeRef reference = directory(inode);
    return run(
        directories().snapshot_and_synchronize_directory(reference, service, kCaller, synchronize, extent));
  }

  // Reads the entry straight from the engine, apart from the snapshot path, and gives nullopt when
  // the key is absent.
  std::optional<DirectoryEntryValue> cached(std::uint64_t parent, std::string_view entry) const {
    auto reference = directories().engine().get(DirectoryEntryKey{id(parent), name(entry)});
    if (!reference) return std::nullopt;
    return *reference->read();
  }
};

// (name, inode, offset) of every entry; entries of a snapshot carry no attributes.
std::vector<std::string> listed(const DirectorySnapshot& snapshot) {
  std::vector<std::string> entries;
  for (const vfs::DirectoryEntry& entry : snapshot.entries) {
    // Snapshot entries must carry no attributes; the debug form names any that does.
    EXPECT_FALSE(entry.attributes) << debug(entry);
    entries.push_back(std::string(entry.name.bytes()) + "=" + std::to_string(entry.inode_id.value) + "@" +
                      std::to_string(entry.offset.value));
  }
  return entries;
}

TEST(DirectorySnapshot, DebugForm) {
  // 1500ms after the zero Instant prints as tv_sec 1 and tv_nsec 500000000.
  DirectorySnapshot snapshot{attributes_of(2, vfs::InodeType::Directory), {}, Instant{} + 1500ms};
  snapshot.entries.resize(2);
  const std::string text = debug(snapshot);
  EXPECT_TRUE(
      text.starts_with("DirectorySnapshot { entry_count: 2, gather_time: Instant { tv_sec: 1, tv_nsec: "
                       "500000000 }, directory_attributes: InodeAttributes { inode_id: InodeId(0x2), "))
      << text;
}

// The cache holds "new" (created here), "gone" (unlinked here), "old", "kept" and "removed". The
// server lists "gone", "b", "kept", "ab" and "a". The snapshot drops "gone" because it was
// unlinked here, drops "old" because it had expired, and keeps "removed" because it was valid when
// gathering began. The cache then forgets both "old" and "removed".
TEST(DirectorySynchronization, TheServersListingIsMergedUnderLocalChanges) {
  SyncWorld world;
  const auto& cache = world.directories();
  (void)cache.insert(id(2), name("new"), id(20), std::nullopt,
                     LocalChange{vfs::RequestNonce{4}});  // created here
  (void)cache.insert_no_entry(id(2), name("gone"), std::nullopt,
                              LocalChange{vfs::RequestNonce{5}});                           // unlinked here
  (void)cache.insert(id(2), name("old"), id(21), std::nullopt, ServerAnswer{world.now()});  // will expire
  // After the second advance, "old" is 35s old and "kept" and "removed" are 25s old. With the 30s
  // lifetime these server answers get (kept ends at gathered + 5s), only "old" has expired.
  world.clock->advance(10s);
  (void)cache.insert(id(2), name("kept"), id(22), std::nullopt, ServerAnswer{world.now()});
  (void)cache.insert(id(2), name("removed"), id(23), std::nullopt, ServerAnswer{world.now()});
  world.clock->advance(25s);
  const Instant gathered = world.now();

  ScriptedService service;
  // A page is its entries and the next offset: 2 sends the second request from offset 2, and
  // nullopt ends the listing.
  service.script(ScriptedPage{{{".", 2}, {"..", 1}, {"gone", 30}, {"b", 31}}, 2});
  service.script(ScriptedPage{{{"kept", 22}, {"ab", 32}, {"a", 33}}, std::nullopt});
  LogCapture log;
  auto snapshot = world.snapshot(service);

  ASSERT_TRUE(snapshot) << debug(snapshot.error());
  // Entries are sorted by name, and offsets are numbered from 3 in that order.
  EXPECT_THAT(listed(*snapshot),
              ElementsAre("a=33@3", "ab=32@4", "b=31@5", "kept=22@6", "new=20@7", "removed=23@8"))
      << "the removed entry was in the cache when the listing began";
  EXPECT_EQ(snapshot->gather_time, gathered);
  EXPECT_EQ(snapshot->directory_attributes, attributes_of(2, vfs::InodeType::Directory, 4096));
  ASSERT_EQ(service.requests.size(), 2u);
  EXPECT_EQ(service.requests[0].offset, 0u);
  EXPECT_EQ(service.requests[1].offset, 2u);
  for (const auto& request : service.requests) {
    EXPECT_EQ(request.directory, id(2));
    EXPECT_EQ(request.offset_verifier, 0u);
    EXPECT_EQ(request.caller, kCaller);
  }

  // What the cache holds now.
  EXPECT_FALSE(world.cached(2, "removed")) << "the server no longer lists it";
  EXPECT_FALSE(world.cached(2, "old"));
  EXPECT_EQ(world.cached(2, "gone")->validity(), CacheValidity(CacheValidity::Dirty{vfs::RequestNonce{5}}));
  EXPECT_EQ(world.cached(2, "new")->validity(), CacheValidity(CacheValidity::Dirty{vfs::RequestNonce{4}}));
  // Inserted at gathered − 25s with a 30s lifetime, "kept" keeps its own expiry and is not
  // refreshed by the listing.
  EXPECT_EQ(world.cached(2, "kept")->validity(),
            CacheValidity(CacheValidity::Clean{gathered - 25s + 30s, {}}))
      << "an entry valid at the gathering stays as it was";
  // A name learned from the listing is clean for 300s from the gathering time.
  EXPECT_EQ(
      world.cached(2, "a"),
      DirectoryEntryValue::positive(name("a"), id(33), CacheValidity::Clean{gathered + 300s, std::nullopt}));
  // Completeness lasts the same 300s; once the clock passes it, the directory is incomplete again.
  EXPECT_TRUE(cache.is_fully_cached(id(2)));
  world.clock->advance(300s);
  EXPECT_FALSE(cache.is_fully_cached(id(2)));

  EXPECT_TRUE(log.contains(
      "[cache] snapshot_and_synchronize_directory: found invalid entry DirectoryEntryName(\"old\"), inode "
      "InodeId(0x2), not including in snapshot"));
  EXPECT_TRUE(
      log.contains("[cache] snapshot_and_synchronize_directory: found dirty negative entry "
                   "DirectoryEntryName(\"gone\"), inode "
                   "InodeId(0x2), not including in snapshot"));
  EXPECT_TRUE(log.contains(
      "[state] synchronize_directory_with_server: processing network entries for inode InodeId(0x2), "
      "offset=Some(2), found_entries=3, next_offset=None, is_truncated=false"));
  // Debug lines from kTarget must be exactly the two removals, "old" before "removed".
  std::vector<std::string> removals;
  for (const auto& line : log.lines()) {
    if (line.level == Level::Debug && line.target == kTarget) removals.push_back(line.message);
  }
  EXPECT_THAT(
      removals,
      ElementsAre(
          "[state] synchronize_directory_with_server: removed deleted entry DirectoryEntryName(\"old\") "
          "from directory inode InodeId(0x2)",
          "[state] synchronize_directory_with_server: removed deleted entry "
          "DirectoryEntryName(\"removed\") from directory inode InodeId(0x2)"));
  EXPECT_TRUE(
      log.contains("[state] synchronize_directory_with_server: maybe marking directory as fully cached: "
                   "InodeId(0x2), inserted_all_entries=true"));
}

// A listing of only "." and ".." marks the directory complete, and the clean negative entry
// "missing" stays cached.
TEST(DirectorySynchronization, AnEmptyDirectoryBecomesComplete) {
  SyncWorld world;
  (void)world.directories().insert_no_entry(id(2), name("missing"), std::nullopt, ServerAnswer{world.now()});
  ScriptedService service;
  service.script(ScriptedPage{{{".", 2}, {"..", 1}}, std::nullopt});
  auto snapshot = world.snapshot(service);
  ASSERT_TRUE(snapshot);
  EXPECT_THAT(snapshot->entries, IsEmpty());
  EXPECT_TRUE(world.directories().is_fully_cached(id(2)));
  EXPECT_TRUE(world.cached(2, "missing")) << "a clean absence is not a listed name";
}

// When the cache alone answers, and how many listing requests are sent otherwise.
TEST(DirectorySynchronization, TheCacheAloneAnswersWhenItMay) {
  struct Case {
    const char* name;
    bool complete;
    bool cached_entry;
    Synchronize synchronize;
    SnapshotExtent extent;
    std::size_t requests;
    std::vector<std::string> entries;
  };
  // A complete directory, or CacheOnly, is answered from the cache with no request. FirstEntryOnly
  // needs no request when an entry is cached and one when none is. AllEntries on an incomplete
  // directory fetches both pages and merges the cached "c" with "x" and "y".
  const Case cases[] = {
      {"complete", true, true, Synchronize::WithServer, SnapshotExtent::AllEntries, 0, {"c=40@3"}},
      {"not on the server", false, true, Synchronize::CacheOnly, SnapshotExtent::AllEntries, 0, {"c=40@3"}},
      {"an empty directory not on the server",
       false,
       false,
       Synchronize::CacheOnly,
       SnapshotExtent::AllEntries,
       0,
       {}},
      {"one entry wanted, one cached",
       false,
       true,
       Synchronize::WithServer,
       SnapshotExtent::FirstEntryOnly,
       0,
       {"c=40@3"}},
      {"one entry wanted, none cached",
       false,
       false,
       Synchronize::WithServer,
       SnapshotExtent::FirstEntryOnly,
       1,
       {"x=41@3"}},
      {"all entries of an incomplete directory",
       false,
       true,
       Synchronize::WithServer,
       SnapshotExtent::AllEntries,
       2,
       {"c=40@3", "x=41@4", "y=42@5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncWorld world;
    if (c.cached_entry)
      (void)world.directories().insert(id(2), name("c"), id(40), std::nullopt,
                                       LocalChange{vfs::RequestNonce{1}});
    // try_mark_partition_complete takes the partition fetched just before and returns no value if
    // that partition has changed; the mark lasts one second.
    if (c.complete) {
      const auto partition = world.directories().engine().get_partition(id(2));
      const bool marked =
          world.directories().engine().try_mark_partition_complete(id(2), world.now() + 1s, partition).has_value();
      EXPECT_TRUE(marked);
      if (!marked) continue;
    }
    ScriptedService service;
    service.script(ScriptedPage{{{".", 2}, {"..", 1}, {"x", 41}}, 3});
    service.script(ScriptedPage{{{"y", 42}}, std::nullopt});
    auto snapshot = world.snapshot(service, 2, c.synchronize, c.extent);
    EXPECT_EQ(service.requests.size(), c.requests);
    EXPECT_TRUE(snapshot);
    if (!snapshot) continue;
    EXPECT_EQ(listed(*snapshot), c.entries);
  }
}

// "x" was unlinked here, so the first page yields nothing usable and a second is fetched. The
// snapshot stops at "y" without following next offset 5; FirstEntryOnly caches no name and does
// not mark the directory complete.
TEST(DirectorySynchronization, TheFirstEntryOnlyStopsAtTheFirstNameNotUnlinkedHereAndCachesNothing) {
  SyncWorld world;
  (void)world.directories().insert_no_entry(id(2), name("x"), std::nullopt,
                                            LocalChange{vfs::RequestNonce{3}});
  ScriptedService service;
  service.script(ScriptedPage{{{".", 2}, {"..", 1}, {"x", 41}}, 3});
  service.script(ScriptedPage{{{"y", 42}, {"z", 43}}, 5});
  auto snapshot = world.snapshot(service, 2, Synchronize::WithServer, SnapshotExtent::FirstEntryOnly);
  ASSERT_TRUE(snapshot);
  EXPECT_THAT(listed(*snapshot), ElementsAre("y=42@3"));
  EXPECT_EQ(service.requests.size(), 2u);
  EXPECT_FALSE(world.cached(2, "y"));
  EXPECT_FALSE(world.directories().is_fully_cached(id(2)));
}

// The first page succeeds with next offset 1, then seven DirectoryModified answers follow, and
// each one restarts the listing from offset 0. Nine requests are sent in all: two successful pages
// and seven failures.
TEST(DirectorySynchronization, AChangedDirectoryIsListedAgainWithAGrowingWait) {
  SyncWorld world;
  ScriptedService service;
  service.script(ScriptedPage{{{"a", 5}}, 1});
  for (int i = 0; i < 7; ++i) service.script(err::FileError::Kind::DirectoryModified);
  service.script(ScriptedPage{{{"a", 5}, {"b", 6}}, std::nullopt});
  LogCapture log("warn");
  auto snapshot = world.snapshot(service);
  ASSERT_TRUE(snapshot) << debug(snapshot.error());
  EXPECT_THAT(listed(*snapshot), ElementsAre("a=5@3", "b=6@4"));
  // The wait doubles from 100ms and is capped at 3200ms: 100, 200, 400, 800, 1600, 3200, 3200.
  EXPECT_THAT(*world.sleeps, ElementsAre(100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms));
  ASSERT_EQ(service.requests.size(), 9u);
  EXPECT_EQ(service.requests[1].offset, 1u) << "the first change came on the second page";
  for (std::size_t i = 2; i < service.requests.size(); ++i) EXPECT_EQ(service.requests[i].offset, 0u);
  std::vector<std::string> expected;
  expected.push_back(
      "[state] synchronize_directory_with_server: directory InodeId(0x2) modified during readdir at offset "
      "Some(1), "
      "retrying from beginning (attempt 1)");
  for (int attempt = 2; attempt <= 7; ++attempt) {
    expected.push_back(fmt::format(
        "[state] synchronize_directory_with_server: directory InodeId(0x2) modified during readdir at offset "
        "Some(0), retrying from beginning (attempt {})",
        attempt));
  }
  EXPECT_EQ(log.messages(kTarget), expected);
  // The gathering time is taken at the start of the last listing; the clock does not move after it
  // here.
  EXPECT_EQ(snapshot->gather_time, world.now()) << "the listing that succeeded was gathered last";
}

// Requests are counted from 0, so the clock jumps 300s before the second answer. Attempt 2 then
// reports 300.1s (300s plus the 100ms wait), and attempt 3 reports 300.3s after a further 200ms.
// Both are logged as errors, and the fourth listing still succeeds.
TEST(DirectorySynchronization, RetriesPastFiveMinutesAreErrorsButGoOn) {
  SyncWorld world;
  ScriptedService service;
  for (int i = 0; i < 3; ++i) service.script(err::FileError::Kind::DirectoryModified);
  service.script(ScriptedPage{{}, std::nullopt});
  service.before_answer = [&](std::size_t request) {
    if (request == 1) world.clock->advance(300s);
  };
  LogCapture log("error");
  ASSERT_TRUE(world.snapshot(service));
  EXPECT_THAT(
      log.messages(kTarget),
      ElementsAre(
          "[state] synchronize_directory_with_server: directory InodeId(0x2) readdir retry exceeded 5 "
          "minutes (2 attempts, 300.1s elapsed)",
          "[state] synchronize_directory_with_server: directory InodeId(0x2) readdir retry exceeded 5 "
          "minutes (3 attempts, 300.3s elapsed)"));
}

// Any error other than DirectoryModified ends the listing without a retry. The entry from the
// first page stays cached, but the directory is not marked complete.
TEST(DirectorySynchronization, OtherErrorsEndTheListingAndKeepWhatWasLearned) {
  struct Case {
    const char* name;
    std::vector<std::variant<ScriptedPage, err::FileError>> answers;
    err::FileError error;
  };
  const Case cases[] = {
      {"an error of the service",
       {ScriptedPage{{{"a", 5}}, 1}, err::FileError(err::FileError::Kind::NoSuchFile)},
       err::FileError::Kind::NoSuchFile},
      {"a truncated page without a next offset",
       {ScriptedPage{{{"a", 5}}, 1}, ScriptedPage{{{"b", 6}}, std::nullopt}},
       err::FileError::server_error("directory listing of InodeId(0x2) is truncated without a next offset")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncWorld world;
    ScriptedService service;
    for (const auto& answer : c.answers) {
      if (const auto* page = std::get_if<ScriptedPage>(&answer)) {
        service.script(*page);
      } else {
        service.script(std::get<err::FileError>(answer));
      }
    }
    // The second case marks its last page truncated, so it reaches the server_error for a
    // truncated page that has no next offset.
    if (c.error.kind() == err::FileError::Kind::ServerError) {
      service.answers.back()->set_is_truncated(true);
    }
    auto snapshot = world.snapshot(service);
    EXPECT_TRUE(world.cached(2, "a")) << "the first page stays cached";
    EXPECT_FALSE(world.directories().is_fully_cached(id(2)));
    EXPECT_FALSE(snapshot);
    if (snapshot) continue;
    EXPECT_EQ(snapshot.error(), c.error);
  }
}

// A raw page whose entry has a name but no inode location fails the whole listing with a
// server_error naming that entry.
TEST(DirectorySynchronization, AListedEntryWithoutAnInodeFailsTheListing) {
  SyncWorld world;
  ScriptedService service;
  file_protocol::ReadDirectoryResponse page;
  page.add_entries()->set_name("orphan");
  service.answers.push_back(page);
  auto snapshot = world.snapshot(service);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), err::FileError::server_error(
                                  "directory listing of InodeId(0x2) has an entry without an inode location: "
                                  "DirectoryEntryName(\"orphan\")"));
}

// Changes to the directory's partition while the listing pages through the server.
TEST(DirectorySynchronization, ADirectoryThatLostAnEntryMeanwhileIsNotComplete) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::function<void(SyncWorld&)> between_pages;
    bool complete;
  };
  // An insert between pages leaves the directory eligible for completion. An eviction from its
  // partition, or the partition's removal, prevents it.
  const Case cases[] = {
      {"nothing", 4, [](SyncWorld&) {}, true},
      {"an entry inserted", 4,
       [](SyncWorld& w) {
         (void)w.directories().insert(id(2), name("local"), id(9), std::nullopt,
                                      LocalChange{vfs::RequestNonce{1}});
       },
       true},
      {"an entry evicted", 2,
       [](SyncWorld& w) {
         // Room for two entries: the listing's next one evicts "a", the oldest idle one.
         (void)w.directories().insert(id(7), name("x"), id(70), std::nullopt, ServerAnswer{w.now()});
       },
       false},
      {"the partition removed", 4, [](SyncWorld& w) { w.cache.remove_inode(id(2)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // small_builder limits the cache to the given number of entries; two is small enough for the
    // extra insert to force an eviction.
    SyncWorld world(small_builder(c.capacity));
    ScriptedService service;
    service.script(ScriptedPage{{{"a", 5}}, 1});
    service.script(ScriptedPage{{{"b", 6}}, std::nullopt});
    // Request 1 is the second page, so between_pages runs after the first page was merged.
    service.before_answer = [&](std::size_t request) {
      if (request == 1) c.between_pages(world);
    };
    auto snapshot = world.snapshot(service);
    EXPECT_TRUE(snapshot) << debug(snapshot.error());
    EXPECT_EQ(world.directories().is_fully_cached(id(2)), c.complete);
  }
}

// The in-memory file server holds directory 20 under the root with five files and a page size of
// two. Its seven entries, with "." and "..", take four ReadDirectory requests.
class DirectorySynchronizationWithServer : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kDirectory = 20;

  DirectorySynchronizationWithServer() {
    files.add_directory(ostrel_test_support::TestFileServer::kRoot, "d", kDirectory);
    for (std::uint64_t i = 0; i < 5; ++i) {
      // 'e' − i gives the names e, d, c, b and a with inodes 30 to 34, so the name order reverses
      // the inode order (a is 34).
      files.add_file(kDirectory, std::string(1, static_cast<char>('e' - i)), 30 + i, "data");
    }
    files.set_page_size(2);
  }

  ostrel_test_support::TestFileServer files;
  service::client::OwnedOstrelServiceClient service = ostrel_test_support::make_in_process_service(files);
  SyncWorld world;
};

TEST_F(DirectorySynchronizationWithServer, PagesThroughTheWholeListing) {
  auto snapshot = world.snapshot(*service, kDirectory);
  ASSERT_TRUE(snapshot) << debug(snapshot.error());
  EXPECT_THAT(listed(*snapshot), ElementsAre("a=34@3", "b=33@4", "c=32@5", "d=31@6", "e=30@7"));
  EXPECT_EQ(files.log(file_protocol::RequestOperation::kReadDirectory).size(), 4u)
      << "seven entries, two a page";
  EXPECT_TRUE(world.directories().is_fully_cached(id(kDirectory)));
  EXPECT_TRUE(world.cached(kDirectory, "c"));
  // The second snapshot is answered from the complete cache, which the unchanged request count
  // confirms.
  auto again = world.snapshot(*service, kDirectory);
  ASSERT_TRUE(again);
  EXPECT_EQ(listed(*again), listed(*snapshot));
  EXPECT_EQ(files.log(file_protocol::RequestOperation::kReadDirectory).size(), 4u) << "the cache is complete";
}

TEST_F(DirectorySynchronizationWithServer, ListsAgainAfterTheServerReportsAChange) {
  // One DirectoryModified, then success: a single 100ms wait before the listing starts again.
  files.fail_next(file_protocol::RequestOperation::kReadDirectory, file_protocol::DirectoryModified, 1);
  auto snapshot = world.snapshot(*service, kDirectory);
  ASSERT_TRUE(snapshot) << debug(snapshot.error());
  EXPECT_EQ(snapshot->entries.size(), 5u);
  EXPECT_THAT(*world.sleeps, ElementsAre(100ms));
}

TEST_F(DirectorySynchronizationWithServer, ServerErrorsReachTheCaller) {
  // A NotDirectory status reaches the caller as the FileError made from that status, with no
  // retry.
  files.fail_next(file_protocol::RequestOperation::kReadDirectory, file_protocol::NotDirectory, 1);
  auto snapshot = world.snapshot(*service, kDirectory);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), err::FileError::from_status(file_protocol::NotDirectory));
}

}  // namespace
}  // namespace ostrel_client::cache::directory
