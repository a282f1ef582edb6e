// The cache facade: construction with the root directory, inode metadata with its overwrite, expiry and
// eviction rules, file data, the removal of an inode from every cache, and the request for a flush when a
// cache is full of entries it may not evict.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_test_support/async_probe.h"
#include "cache_fixture.h"
#include "ostrel_client/cache/cache.h"
#include "ostrel_client/cache/file/shard_hash.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sollan_common::debug::debug;

// The wait for a flush, as a value a probe can hold.
boost::asio::awaitable<bool> flush_requested(boost::asio::awaitable<void> wait) {
  // Returning true turns a wait with no value into one a probe can hold, so `done` shows that a
  // flush was asked for.
  co_await std::move(wait);
  co_return true;
}

// A file's metadata as a server answer gives it now.
InodeMetadata clean_file(const CacheWorld& world, std::uint64_t inode) {
  // The validity expires one TTL from now, and the inode counts as already committed.
  return InodeMetadata{.inode_type = vfs::InodeType::File,
                       .attributes = attributes_of(inode),
                       .validity = world.cache.clean_validity(std::nullopt),
                       .is_deleted = false,
                       .known_to_server = true};
}

CacheValidity dirty(std::uint64_t nonce) {
  return CacheValidity::Dirty{vfs::RequestNonce{nonce}};
}
// If no journal position is given, the overwrite rule can compare only expirations.
CacheValidity clean_until(Instant expiration, std::optional<vfs::JournalNonce> journal = std::nullopt) {
  return CacheValidity::Clean{expiration, journal};
}

// The root directory never expires, so it is still handed out a day later, long after the
// 30-second TTL.
TEST(CacheFacade, TheRootDirectoryIsCachedFromTheStartAndNeverGoesStale) {
  CacheWorld world;
  world.clock->advance(24h);
  auto root = world.cache.get_inode_ref(id(1));
  ASSERT_TRUE(root);
  {
    auto metadata = root->read();
    EXPECT_EQ(metadata->inode_type, vfs::InodeType::Directory);
    EXPECT_EQ(metadata->attributes.inode_id, id(1));
    EXPECT_EQ(metadata->attributes.inode_type, vfs::InodeType::Directory);
    EXPECT_EQ(metadata->attributes.mode, 0755);
    EXPECT_EQ(metadata->attributes.size, 4096u);
    EXPECT_EQ(metadata->attributes.nlink, 2u);
    EXPECT_EQ(metadata->attributes.uid, 0);
    EXPECT_EQ(metadata->attributes.gid, 0);
    EXPECT_EQ(metadata->attributes.ctime, metadata->attributes.btime);
    EXPECT_EQ(metadata->attributes.mtime, metadata->attributes.atime);
    EXPECT_TRUE(metadata->attributes.backpointers.empty());
    EXPECT_EQ(metadata->validity, CacheValidity(CacheValidity::NeverExpires{}));
    EXPECT_FALSE(metadata->is_deleted);
    // A root that never expires and is known to the server meets every condition for eviction.
    EXPECT_TRUE(metadata->is_evictable()) << "the root is cached like any clean inode";
  }
  EXPECT_TRUE(world.cache.is_inode_known_to_server(id(1)));
  EXPECT_EQ(world.cache.ttl(), 30s);
  // `clean_validity` expires one TTL after the current time and carries the journal position it is
  // given.
  EXPECT_EQ(world.cache.clean_validity(vfs::JournalNonce{1, 2}),
            clean_until(world.now() + 30s, vfs::JournalNonce{1, 2}));
}

// What `get_inode_ref` gives, and what `is_inode_known_to_server` reads, for an entry some time after it
// was stored.
TEST(CacheFacade, StaleCleanEntriesAreNotHandedOutButStayCached) {
  struct Case {
    const char* name;
    std::optional<CacheValidity> validity;  // none: not cached
    bool known_to_server;
    std::chrono::seconds later;
    bool handed_out;
  };
  // This world exists only to read the starting instant. Each case builds a fresh world that is
  // expected to start at that same instant, so `start + 30s` lines up.
  CacheWorld probe;
  const Instant start = probe.now();
  const Case cases[] = {
      {"not cached", std::nullopt, true, 0s, false},
      {"clean, before its expiration", clean_until(start + 30s), true, 29s, true},
      {"clean, at its expiration", clean_until(start + 30s), true, 30s, false},
      {"clean, after its expiration", clean_until(start + 30s), true, 31s, false},
      {"dirty, long after", dirty(3), true, 24h, true},
      {"never expiring, long after", CacheValidity::NeverExpires{}, true, 24h, true},
      {"created here, not yet committed", dirty(3), false, 0s, true},
      {"created here and expired", clean_until(start + 1s), false, 5s, false},
  };
  for (const auto& c : cases) {
    CacheWorld world;
    if (c.validity) world.put_inode(5, *c.validity, c.known_to_server);
    world.clock->advance(c.later);
    EXPECT_EQ(world.cache.get_inode_ref(id(5)).has_value(), c.handed_out) << c.name;
    // An inode with no entry counts as known to the server, as the first case expects.
    EXPECT_EQ(world.cache.is_inode_known_to_server(id(5)), c.known_to_server) << c.name;
    EXPECT_EQ(world.cache.inode_cache().entry_counts(id(5)).has_value(), c.validity.has_value())
        << c.name << ": an expired entry stays cached";
    if (c.validity) {
      // The temporary reference from `get_inode_ref` was already dropped, so no reference remains.
      EXPECT_EQ(world.cache.inode_cache().entry_counts(id(5))->references, 0u)
          << c.name << ": nothing is held";
    }
  }
}

// An insert over a cached entry: `insert_inode` stores or gives none; `upsert_inode` always gives the
// entry that stayed.
TEST(CacheFacade, InsertAndUpsertFollowTheOverwriteRule) {
  struct Case {
    const char* name;
    CacheValidity cached;
    CacheValidity offered;
    bool stored;
  };
  // A clean entry never replaces a dirty one. A dirty entry replaces another only with a larger
  // nonce. A later journal position wins even with an earlier expiration, and an earlier one loses
  // even with a later expiration. Equal expirations without positions keep the cached entry.
  const Instant t = CacheWorld().now();
  const Case cases[] = {
      {"clean over dirty", dirty(4), clean_until(t + 30s), false},
      {"dirty with the same nonce", dirty(4), dirty(4), false},
      {"dirty with a larger nonce", dirty(4), dirty(5), true},
      {"a later journal position", clean_until(t + 30s, vfs::JournalNonce{5, 9}),
       clean_until(t + 1s, vfs::JournalNonce{6, 1}), true},
      {"an earlier journal position", clean_until(t + 30s, vfs::JournalNonce{6, 1}),
       clean_until(t + 60s, vfs::JournalNonce{5, 9}), false},
      {"the same expiration, no positions", clean_until(t + 30s), clean_until(t + 30s), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool upsert : {false, true}) {
      SCOPED_TRACE(upsert ? "upsert" : "insert");
      CacheWorld world;
      world.put_inode(5, c.cached);
      // The offered attributes have size 77 and the cached ones size 0, so the size read back
      // shows which entry stayed.
      InodeMetadata offered{vfs::InodeType::File, attributes_of(5, vfs::InodeType::File, 77), c.offered,
                            false, true};
      std::optional<InodeRef> reference;
      if (upsert) {
        // `run` drives the upsert to completion on the spot.
        auto upserted = ostrel_test_support::run(world.cache.upsert_inode(id(5), offered));
        EXPECT_TRUE(upserted);
        if (!upserted) continue;
        reference = std::move(*upserted);
      } else {
        // An empty result means the cached entry was kept.
        reference = world.cache.insert_inode(id(5), offered, std::nullopt);
        EXPECT_EQ(reference.has_value(), c.stored);
      }
      if (reference) {
        // When the offer loses, the upsert still returns the cached entry.
        EXPECT_EQ(reference->read()->validity, c.stored ? c.offered : c.cached);
      }
      reference.reset();
      EXPECT_EQ(world.cache.inode_cache().get(id(5))->read()->attributes.size, c.stored ? 77u : 0u);
    }
  }
}

TEST(CacheFacade, MarkDirtyKeepsTheNewerNonce) {
  struct Case {
    CacheValidity before;
    std::uint64_t nonce;
    CacheValidity after;
  };
  // The larger nonce wins and an equal one changes nothing. Clean and never-expiring validity both
  // become dirty with the given nonce.
  const Case cases[] = {
      {dirty(5), 3, dirty(5)},
      {dirty(5), 7, dirty(7)},
      {dirty(5), 5, dirty(5)},
      {clean_until(Instant{} + 1h), 3, dirty(3)},
      {CacheValidity::NeverExpires{}, 3, dirty(3)},
  };
  for (const auto& c : cases) {
    InodeMetadata metadata{.inode_type = vfs::InodeType::File,
                           .attributes = attributes_of(5),
                           .validity = c.before,
                           .is_deleted = false,
                           .known_to_server = true};
    metadata.mark_dirty(vfs::RequestNonce{c.nonce});
    EXPECT_EQ(metadata.validity, c.after) << debug(c.before) << " + " << c.nonce;
  }
}

TEST(CacheFacade, OnlyCommittedLiveInodesAreEvictable) {
  struct Case {
    const char* name;
    CacheValidity validity;
    bool known_to_server;
    bool is_deleted;
    bool evictable;
  };
  const Case cases[] = {
      {"clean", clean_until(Instant{}), true, false, true},
      {"never expiring", CacheValidity::NeverExpires{}, true, false, true},
      {"dirty", dirty(1), true, false, false},
      {"not yet on the server", CacheValidity::NeverExpires{}, false, false, false},
      {"deleted here", clean_until(Instant{}), true, true, false},
  };
  for (const auto& c : cases) {
    const InodeMetadata metadata{.inode_type = vfs::InodeType::File,
                                 .attributes = attributes_of(5),
                                 .validity = c.validity,
                                 .is_deleted = c.is_deleted,
                                 .known_to_server = c.known_to_server};
    EXPECT_EQ(metadata.is_evictable(), c.evictable) << c.name;
  }
}

TEST(CacheFacade, DebugFormOfInodeMetadata) {
  const InodeMetadata metadata{.inode_type = vfs::InodeType::Symlink,
                               .attributes = attributes_of(5),
                               .validity = dirty(2),
                               .is_deleted = true,
                               .known_to_server = false};
  const std::string text = debug(metadata);
  // Only the start and the end are checked, so the attributes' form in the middle is not fixed by
  // this test.
  EXPECT_TRUE(
      text.starts_with("InodeMetadata { inode_type: Symlink, attributes: InodeAttributes { inode_id: "
                       "InodeId(0x5), "))
      << text;
  EXPECT_TRUE(
      text.ends_with(", validity: Dirty(RequestNonce(2)), is_deleted: true, known_to_server: false }"))
      << text;
}

// A cache full of entries it may not evict refuses an insert and asks for a flush; whoever awaits
// `notified_eviction_fsync` then wakes, whichever cache asked.
TEST(CacheFacade, AFullCacheRefusesAnInsertAndAsksForAFlush) {
  struct Case {
    const char* cache;
    // The fill leaves two entries that the cache may not evict, so the next insert has no room.
    std::function<void(CacheWorld&)> fill;      // capacity 2, nothing evictable
    std::function<bool(CacheWorld&)> overflow;  // true when the insert stored nothing
  };
  const Case cases[] = {
      {"inode, dirty entries",
       [](CacheWorld& w) {
         w.put_inode(5, dirty(1));
         w.put_inode(6, dirty(2));  // evicts the root
       },
       [](CacheWorld& w) { return !w.cache.insert_inode(id(7), clean_file(w, 7), std::nullopt); }},
      {"inode, deleted and uncommitted entries",
       [](CacheWorld& w) {
         // Inode 5 is deleted and inode 6 never committed, so neither is evictable, whether clean
         // or never expiring.
         w.put_inode(5, w.cache.clean_validity(std::nullopt), true, true);
         w.put_inode(6, CacheValidity::NeverExpires{}, false);
       },
       [](CacheWorld& w) { return !w.cache.insert_inode(id(7), clean_file(w, 7), std::nullopt); }},
      {"extended attributes",
       [](CacheWorld& w) {
         // Two dirty attributes of inode 5 fill the attribute cache.
         for (const char* attribute : {"user.a", "user.b"}) {
           (void)w.cache.xattr_cache().try_insert(
               ExtendedAttributeKey{id(5), ExtendedAttributeName(attribute)},
               ExtendedAttributeEntry::dirty(bytes(attribute), bytes("v"), vfs::RequestNonce{1}),
               std::nullopt);
         }
       },
       [](CacheWorld& w) {
         auto result = w.cache.xattr_cache().try_insert(
             ExtendedAttributeKey{id(5), ExtendedAttributeName("user.c")},
             ExtendedAttributeEntry::clean(bytes("user.c"), std::nullopt, w.now() + 30s), std::nullopt);
         return result.kind() == engine::TryInsertKind::NoSpace;
       }},
      {"directory entries",
       [](CacheWorld& w) {
         (void)w.directories().insert(id(1), name("a"), id(5), std::nullopt,
                                      directory::LocalChange{vfs::RequestNonce{1}});
         (void)w.directories().insert_no_entry(id(1), name("b"), std::nullopt,
                                               directory::LocalChange{vfs::RequestNonce{1}});
       },
       [](CacheWorld& w) {
         // A directory entry from a server answer finds no room after two local changes.
         return w.directories()
                    .insert(id(1), name("c"), id(6), std::nullopt, directory::ServerAnswer{w.now()})
                    .kind() == engine::TryInsertKind::NoSpace;
       }},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh world of capacity 2 and its own context.
    CacheWorld world(small_builder(2));
    boost::asio::io_context context;
    c.fill(world);
    // The waiter registers before the overflow, which is what lets the request reach it.
    auto flush =
        ostrel_test_support::start(context, flush_requested(world.cache.notified_eviction_fsync()));
    ostrel_test_support::drain(context);
    EXPECT_FALSE(flush->done) << c.cache << ": nothing asked for a flush yet";
    EXPECT_TRUE(c.overflow(world)) << c.cache;
    ostrel_test_support::drain(context);
    EXPECT_TRUE(flush->done) << c.cache;
  }
}

TEST(CacheFacade, TheWaitForAFlushRegistersWhenCalledNotWhenAwaited) {
  CacheWorld world(small_builder(1));
  boost::asio::io_context context;
  world.put_inode(5, dirty(1));
  // The waiter registers here, at the call, so the request from the failed insert reaches it
  // although the first await comes later.
  boost::asio::awaitable<void> wait = world.cache.notified_eviction_fsync();
  // The dirty inode 5 fills the cache of one entry, so this insert fails and asks for a flush.
  EXPECT_FALSE(world.cache.insert_inode(id(6), clean_file(world, 6), std::nullopt));
  auto flush = ostrel_test_support::start(context, flush_requested(std::move(wait)));
  ostrel_test_support::drain(context);
  EXPECT_TRUE(flush->done) << "the request came between the call and the first await";
}

TEST(CacheFacade, UpsertWaitsForRoomAndFailsWhenTheFileSystemFails) {
  CacheWorld world(small_builder(1));
  boost::asio::io_context context;
  world.put_inode(5, dirty(1));
  // The upsert has to wait, because the only entry is dirty.
  auto upsert =
      ostrel_test_support::start(context, world.cache.upsert_inode(id(6), clean_file(world, 6)));
  ostrel_test_support::drain(context);
  EXPECT_FALSE(upsert->done) << "the cache holds only a dirty entry";
  // The file system failure ends the wait with an error result.
  world.status.first.mark_failed("disk gone");
  ostrel_test_support::drain(context);
  ASSERT_TRUE(upsert->done);
  ASSERT_TRUE(upsert->value);
  ASSERT_FALSE(*upsert->value);
  // Inode 6 was never stored, and an inode with no entry counts as known to the server.
  EXPECT_TRUE(world.cache.is_inode_known_to_server(id(6)));
}

TEST(CacheFacade, RemovingAnInodeLeavesNoTraceInAnyCache) {
  CacheBuilder builder = small_builder();
  builder.file_data_capacity = 4 * file::SHARD_COUNT;  // two files of two entries, even on one shard
  CacheWorld world(builder);
  const auto page_of_data = sollan_common::bytes::Bytes::copy_from(bytes("data"));
  for (const std::uint64_t inode : {5, 6}) {
    // Each call is expected to return false. The checks below find two entries for file 6 after
    // this one page.
    EXPECT_FALSE(world.cache.try_insert_file_data(id(inode), sollan_common::types::FileOffset{0},
                                                  page_of_data, file::PopulationSource::UserRequest));
  }
  // Inode 5 gets metadata, two attributes (one of them without a value), a directory entry and a
  // negative entry, so every cache holds something of it.
  world.put_inode(5, world.cache.clean_validity(std::nullopt));
  (void)world.cache.get_or_insert_xattr(id(5), ExtendedAttributeName("user.a"), bytes("v"), std::nullopt);
  (void)world.cache.get_or_insert_xattr(id(5), ExtendedAttributeName("user.b"), std::nullopt, std::nullopt);
  (void)world.directories().insert(id(5), name("child"), id(9), std::nullopt,
                                   directory::ServerAnswer{world.now()});
  (void)world.directories().insert_no_entry(id(5), name("gone"), std::nullopt,
                                            directory::ServerAnswer{world.now()});
  (void)world.cache.get_or_insert_xattr(id(6), ExtendedAttributeName("user.a"), bytes("kept"), std::nullopt);
  (void)world.directories().insert(id(6), name("child"), id(10), std::nullopt,
                                   directory::ServerAnswer{world.now()});

  world.cache.remove_inode(id(5));

  EXPECT_FALSE(world.cache.inode_cache().entry_counts(id(5)));
  EXPECT_TRUE(world.cache.xattr_cache().get_partition(id(5)).entries.empty());
  EXPECT_TRUE(world.directories().engine().get_partition(id(5)).entries.empty());
  // File data is looked up in the shard that `shard_for` picks for the inode.
  EXPECT_TRUE(world.cache.file_data_cache().shard_for(id(5)).get_partition(id(5)).entries.empty());
  EXPECT_EQ(world.cache.xattr_cache().get_partition(id(6)).entries.size(), 1u) << "other inodes keep theirs";
  EXPECT_EQ(world.directories().engine().get_partition(id(6)).entries.size(), 1u);
  EXPECT_EQ(world.cache.file_data_cache().shard_for(id(6)).get_partition(id(6)).entries.size(), 2u);
  // After removal inode 5 has no entry, and so counts as known to the server.
  EXPECT_TRUE(world.cache.is_inode_known_to_server(id(5)));
}

TEST(CacheFacade, ARemovedInodeThatIsStillReferencedIsGoneForLaterReaders) {
  CacheWorld world;
  world.put_inode(5, dirty(3));
  auto held = world.cache.get_inode_ref(id(5));
  ASSERT_TRUE(held);
  world.cache.remove_inode(id(5));
  // The entry is gone for later lookups, even though it was dirty and is still held.
  EXPECT_FALSE(world.cache.get_inode_ref(id(5)));
  EXPECT_EQ(held->read()->validity, dirty(3)) << "the holder keeps the value it had";
  held.reset();
  EXPECT_EQ(world.cache.inode_cache().entry_counts(id(5)), engine::EntryCounts({0, 0, false, true, true}))
      << "only a vacant slot is left, first to go";
}

// File data through the facade on shards of two entries: a local write fills its file's shard with
// entries it may not evict; a server answer for that file then caches nothing more and asks for a flush,
// and one for another file of the shard cannot even have the file's metadata entry (true).
TEST(CacheFacade, FileDataIsReadAndInsertedThroughTheFacade) {
  CacheBuilder builder = small_builder();
  // Each shard holds two entries: the file's entry and one page.
  builder.file_data_capacity = 2 * file::SHARD_COUNT;
  CacheWorld world(builder);
  boost::asio::io_context context;
  const file::FileDataCache& files = world.cache.file_data_cache();
  const sollan_common::types::FileOffset start{0};
  // Reserving room for 10 dirty bytes at offset 0 comes before the write that uses it.
  auto reserved = ostrel_test_support::start(context, files.reserve_dirty(id(5), start, 10));
  ostrel_test_support::drain(context);
  ASSERT_TRUE(reserved->done && reserved->value && *reserved->value);
  {
    const auto written = files.get_or_create_ref(id(5), std::nullopt);
    ASSERT_TRUE(written);
    const std::vector<std::uint8_t> data = bytes("0123456789");
    // The write uses up the reservation and leaves file 5's shard holding its file entry and a
    // dirty page.
    files.change(*written).write(std::move(**reserved->value), start, data, 10,
                                 file::DirtyChange{vfs::RequestNonce{1}, vfs::RequestNonce{1}});
  }

  auto flush = ostrel_test_support::start(context, flush_requested(world.cache.notified_eviction_fsync()));
  ostrel_test_support::drain(context);
  EXPECT_FALSE(flush->done);
  // The second page finds no room, yet the call returns false, because file 5's own entry exists.
  EXPECT_FALSE(world.cache.try_insert_file_data(
      id(5), sollan_common::types::FileOffset{file::CACHE_PAGE_SIZE},
      sollan_common::bytes::Bytes::copy_from(bytes("more")), file::PopulationSource::UserRequest));
  ostrel_test_support::drain(context);
  EXPECT_TRUE(flush->done) << "the shard of file 5 is full of entries it may not evict";

  std::uint64_t neighbour = 6;
  while (file::shard_index(id(neighbour)) != file::shard_index(id(5))) ++neighbour;
  // True here: the full shard has no room even for the neighbour's file entry.
  EXPECT_TRUE(world.cache.try_insert_file_data(id(neighbour), start,
                                               sollan_common::bytes::Bytes::copy_from(bytes("x")),
                                               file::PopulationSource::Hint));
  EXPECT_TRUE(files.shard_for(id(neighbour)).get_partition(id(neighbour)).entries.empty());

  const auto file = files.get_or_create_ref(id(5), std::nullopt);
  ASSERT_TRUE(file);
  // A read of up to 100 bytes returns only the 10 written, and reports a file size of 10.
  const file::CachedRead read = world.cache.read(*file, start, 100);
  EXPECT_EQ(read.chain.flatten(), bytes("0123456789"));
  EXPECT_EQ(read.file_size, 10u);
}

}  // namespace
}  // namespace ostrel_client::cache
