// The file-system object's shared pieces against the in-memory file server: request nonces, and attribute
// loading from the cache or the server (how many requests each case costs).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "operations_fs_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ostrel_test_support::run;
using sollan_common::debug::debug;

const sollan_common::types::UnixUserV1 kCaller{1000, 100};

TEST(RequestNonces, StrictlyIncreasingFromOne) {
  FileSystemWorld world;
  EXPECT_EQ(world.fs.get_next_request_nonce(), vfs::RequestNonce{1});
  EXPECT_EQ(world.fs.get_next_request_nonce(), vfs::RequestNonce{2});
  EXPECT_EQ(world.fs.get_next_request_nonce(), vfs::RequestNonce{3});
  FileSystemWorld other;
  EXPECT_EQ(other.fs.get_next_request_nonce(), vfs::RequestNonce{1})
      << "each file-system object counts its own";
}

TEST(FailedFileSystem, MutationsAreRefusedWithTheRecordedReason) {
  FileSystemWorld world;
  EXPECT_TRUE(world.fs.refuse_if_failed());
  world.status.first.mark_failed("commit refused");
  auto refused = world.fs.refuse_if_failed();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), world.status.first.failure());
  EXPECT_NE(debug(refused.error()).find("commit refused"), std::string::npos) << debug(refused.error());
}

TEST(Getattr, TheRootAnswersFromTheCache) {
  FileSystemWorld world;
  auto attributes = run(world.fs.getattr(id(1), kCaller));
  ASSERT_TRUE(attributes) << debug(attributes.error());
  EXPECT_EQ(attributes->mode, 0755);
  EXPECT_EQ(attributes->size, 4096u);
  EXPECT_EQ(attributes->inode_type, vfs::InodeType::Directory);
  EXPECT_TRUE(world.files.log().empty()) << "not even a handshake";
}

TEST(Getattr, LoadsFromTheServerOnceAndAgainAfterTheEntryExpired) {
  FileSystemWorld world;
  world.files.add_file(1, "f", 10, "hello");

  auto first = run(world.fs.getattr(id(10), kCaller));
  ASSERT_TRUE(first) << debug(first.error());
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(first->inode_id, id(10));
  ASSERT_EQ(world.requests(kGetAttributes), 1u);
  ASSERT_TRUE(world.files.log(kGetAttributes)[0].caller);
  EXPECT_EQ(world.files.log(kGetAttributes)[0].caller->uid, 1000u) << "the caller goes with the request";

  world.clock->advance(29s);
  EXPECT_TRUE(run(world.fs.getattr(id(10), kCaller)));
  EXPECT_EQ(world.requests(kGetAttributes), 1u) << "clean for 30 s";

  world.clock->advance(1s);
  world.files.edit([](ostrel_test_support::DiskModel& model) {
    ASSERT_EQ(model.write(ostrel_test_support::Actor{}, 10, 0, 0, "goodbye", std::nullopt),
              file_protocol::Ok);
  });
  auto reloaded = run(world.fs.getattr(id(10), kCaller));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->size, 7u);
  EXPECT_EQ(world.requests(kGetAttributes), 2u);
  auto cached = world.cache.get_inode_ref(id(10));
  ASSERT_TRUE(cached);
  const auto* clean = cached->read()->validity.as_clean();
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->expiration, world.now() + 30s);
  EXPECT_TRUE(clean->journal_nonce);
}

TEST(Getattr, AnExpiredEntryOfAnUnchangedInodeIsRenewedByTheNextAnswer) {
  FileSystemWorld world;
  world.files.add_file(1, "f", 10, "hello");
  ASSERT_TRUE(run(world.fs.getattr(id(10), kCaller)));
  ASSERT_EQ(world.requests(kGetAttributes), 1u);

  world.clock->advance(30s);
  ASSERT_TRUE(run(world.fs.getattr(id(10), kCaller)));
  EXPECT_EQ(world.requests(kGetAttributes), 2u) << "expired: asked again";
  ASSERT_TRUE(run(world.fs.getattr(id(10), kCaller)));
  EXPECT_EQ(world.requests(kGetAttributes), 2u) << "the answer renewed the entry";
  auto cached = world.cache.get_inode_ref(id(10));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->read()->validity.as_clean()->expiration, world.now() + 30s);
}

TEST(Getattr, DirtyAndNeverExpiringEntriesNeverAskTheServer) {
  FileSystemWorld world;
  world.cached(attributes_of(10), cache::CacheValidity::Dirty{vfs::RequestNonce{4}});
  world.cached(attributes_of(11), cache::CacheValidity::NeverExpires{}, false);
  world.clock->advance(std::chrono::hours(1));
  EXPECT_TRUE(run(world.fs.getattr(id(10), kCaller)));
  EXPECT_TRUE(run(world.fs.getattr(id(11), kCaller)));
  EXPECT_TRUE(world.files.log().empty());
}

// Loading attributes checks no permission: a caller who may not read the inode still gets them.
TEST(Getattr, ChecksNoPermission) {
  FileSystemWorld world;
  world.files.add_file(1, "secret", 10, "x");
  world.files.edit([](ostrel_test_support::DiskModel& model) {
    auto& attributes = model.unchecked(10)->attributes;
    attributes.set_mode(0);
    attributes.set_uid(5);
  });
  auto attributes = run(world.fs.getattr(id(10), kCaller));
  ASSERT_TRUE(attributes) << debug(attributes.error());
  EXPECT_EQ(attributes->mode, 0);
}

TEST(Getattr, TheServersErrorIsTheResult) {
  FileSystemWorld world;
  auto missing = run(world.fs.get_or_load_attributes(id(77), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), err::FileError::Kind::NoSuchFile);
  EXPECT_FALSE(world.cache.inode_cache().get(id(77)));
}

// A local change made while the server's answer was on its way is newer, and stays.
TEST(Getattr, ALocalChangeWinsOverALoadedAnswer) {
  FileSystemWorld world;
  world.files.add_file(1, "f", 10, "hello");
  world.files.hold(kGetAttributes);
  sollan_common::runtime::Runtime runtime(1);
  auto loading =
      ostrel_test_support::spawn_on(runtime, world.fs.get_or_load_attributes(id(10), std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kGetAttributes, 1));
  vfs::InodeAttributes local = attributes_of(10, vfs::InodeType::File, 100);
  world.cached(local, cache::CacheValidity::Dirty{vfs::RequestNonce{1}});
  world.files.open(kGetAttributes);
  auto loaded = loading.get();
  ASSERT_TRUE(loaded) << debug(loaded.error());
  EXPECT_EQ(loaded->read()->attributes.size, 100u);
  EXPECT_TRUE(loaded->read()->validity.is_dirty());
}

// The answer at once is `getattr`'s answer from the cache, and nothing where `getattr` would ask the server:
// per inode, the cached answer (when there is one) equals what `getattr` gives next, and costs no request.
TEST(GetattrCached, AnswersAsGetattrDoesOrLeavesItToGetattr) {
  FileSystemWorld world;
  world.files.add_file(1, "f", 10, "hello");
  world.files.add_file(1, "g", 12, "hi");
  ASSERT_TRUE(run(world.fs.getattr(id(10), kCaller)));  // clean for 30 s from now
  world.cached(attributes_of(11), cache::CacheValidity::Dirty{vfs::RequestNonce{4}});
  struct Case {
    const char* what;
    std::uint64_t inode;
    std::chrono::seconds advance;  // before the case
    bool cached;
    std::size_t requests;  // get-attributes requests after the case
  };
  const std::vector<Case> cases = {
      {"the root, never expiring", 1, 0s, true, 1},
      {"a clean entry before its expiry", 10, 29s, true, 1},
      {"a clean entry at its expiry: loaded again", 10, 1s, false, 2},
      // The server's state is unchanged: its answer (the same journal nonce) renewed the expired entry.
      {"an entry renewed by its reload", 10, 0s, true, 2},
      {"a dirty entry, however old", 11, 3600s, true, 2},
      {"an inode not cached: loaded", 12, 0s, false, 3},
      {"an inode that does not exist", 77, 0s, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.clock->advance(c.advance);
    const std::optional<vfs::InodeAttributes> at_once = world.getattr_at_once(c.inode);
    EXPECT_EQ(at_once.has_value(), c.cached);
    auto ordinary = run(world.fs.getattr(id(c.inode), kCaller));
    if (at_once) {
      EXPECT_TRUE(ordinary) << debug(ordinary.error());
      if (ordinary) {
        EXPECT_EQ(*at_once, *ordinary);
      }
    }
    EXPECT_EQ(world.requests(kGetAttributes), c.requests);
  }
}

// A writer holding the inode's value: no answer at once (the caller goes the ordinary way, which waits for
// the writer), and the same answer once it is gone.
TEST(GetattrCached, AValueBeingWrittenIsLeftToGetattr) {
  FileSystemWorld world;
  cache::InodeRef reference = world.cached(attributes_of(10));
  {
    auto writing = reference.write();
    writing->attributes.size = 42;
    EXPECT_FALSE(world.getattr_at_once(10));
  }
  const auto at_once = world.getattr_at_once(10);
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->size, 42u);
  EXPECT_TRUE(world.files.log().empty());
}

}  // namespace
}  // namespace ostrel_client::operations
