// Lookup against the in-memory file server: what it asks the server (the first lookup in a directory
// fetches the listing with it), what it answers from the caches, names it refuses, the caller's search
// permission, and the retry after the server contradicts a cached entry.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "operations_fs_fixture.h"
#include "ostrel_client/operations/lookup.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using lookup::LookupResult;
using ostrel_test_support::run;
using sollan_common::debug::debug;
using sollan_common::log::LogCapture;
using Kind = err::FileError::Kind;

// A caller who is neither root nor the owner of the directories the tests seed. Every lookup made
// through LookupWorld::lookup carries this caller, so each one goes through the search-permission
// check.
const sollan_common::types::UnixUserV1 kCaller{1000, 100};
constexpr std::uint64_t kDirectory = 20;

// /d (20) holding the files a (30), b (31), c (32).
struct LookupWorld : FileSystemWorld {
  LookupWorld() {
    // Under the root (inode 1) the server holds one directory, 20, with three files. Their
    // contents are 3, 4 and 1 bytes long, which the size checks below rely on.
    files.add_directory(1, "d", kDirectory);
    files.add_file(kDirectory, "a", 30, "aaa");
    files.add_file(kDirectory, "b", 31, "bbbb");
    files.add_file(kDirectory, "c", 32, "c");
  }

  std::expected<LookupResult, err::FileError> lookup(std::uint64_t parent, std::string_view entry) {
    // run drives the lookup to completion and returns its expected result. A refused name or a
    // server error therefore comes back as the error branch, not as an exception.
    return run(fs.lookup_inode(id(parent), name(entry), kCaller));
  }
  // The child's inode id, "EntryNotFound", or the error.
  std::string found(std::uint64_t parent, std::string_view entry) {
    auto result = lookup(parent, entry);
    if (!result) return debug(result.error());
    if (!result->as_found()) return "EntryNotFound";
    // Formats a found child as its inode id in decimal, so "20" means inode 20. A missing name
    // comes back as "EntryNotFound", and an error as its debug form.
    return std::to_string(result->unwrap_attributes().key().value);
  }
  // (lookups, listings, attribute loads) the server answered.
  std::vector<std::size_t> asked() const {
    // The order here is fixed, and the Counts literals in the tests are read in it: {lookups,
    // listings, attribute loads}.
    return {requests(kLookup), requests(kReadDirectory), requests(kGetAttributes)};
  }
};

using Counts = std::vector<std::size_t>;

TEST(Lookup, TheFirstLookupInADirectoryFetchesItsListing) {
  LookupWorld world;
  EXPECT_EQ(world.found(1, "d"), "20");
  // Looking up d in the root sends one lookup and one listing of the root in the same batch. No
  // attribute load is needed.
  EXPECT_EQ(world.asked(), (Counts{1, 1, 0})) << "one batch: the lookup and the root's first page";

  auto result = world.lookup(kDirectory, "a");
  ASSERT_TRUE(result) << debug(result.error());
  ASSERT_TRUE(result->as_found());
  const cache::InodeRef child = result->unwrap_attributes();
  EXPECT_EQ(child.key(), id(30));
  EXPECT_EQ(child.read()->attributes.inode_id, id(30));
  EXPECT_EQ(child.read()->attributes.size, 3u);
  EXPECT_EQ(result->as_found()->entry.key().key, name("a"));
  // Looking up a in d sends one more lookup and one listing of d. There is still no attribute
  // load, because d's attributes were cached by the earlier lookup of d.
  EXPECT_EQ(world.asked(), (Counts{2, 2, 0})) << "the directory's attributes came with the lookup of d";

  // Names on the page, and their inodes, are cached now.
  EXPECT_EQ(world.found(kDirectory, "b"), "31");
  // The attributes of c (inode 32) come back from the cache without a request. This shows that the
  // listing page also carried each entry's attributes.
  auto sibling = run(world.fs.getattr(id(32), kCaller));
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->size, 1u);
  // The page held the whole listing: a missing name needs no request either.
  EXPECT_EQ(world.found(kDirectory, "zz"), "EntryNotFound");
  // Still {2,2,0}. The sibling lookup, the getattr and the miss on "zz" were all answered locally,
  // because the listing was complete.
  EXPECT_EQ(world.asked(), (Counts{2, 2, 0}));
}

TEST(Lookup, AnIncompleteListingLeavesOtherNamesToPlainLookups) {
  LookupWorld world;
  world.files.set_page_size(2);  // ".", ".." and nothing else on the first page
  world.files.set_listing_options({.page_size = 3, .dot_entries = true, .entry_attributes = true});
  EXPECT_EQ(world.found(kDirectory, "c"), "32");
  // Directory 20's attributes were not cached yet. They are loaded before the lookup of c and its
  // listing, which gives {1,1,1}.
  EXPECT_EQ(world.asked(), (Counts{1, 1, 1})) << "the directory's attributes are loaded first";
  EXPECT_EQ(world.found(kDirectory, "a"), "30");
  EXPECT_EQ(world.asked(), (Counts{1, 1, 1})) << "a was on the first page";
  EXPECT_EQ(world.found(kDirectory, "b"), "31");
  // b was not on the page and the listing is incomplete, so b cannot be answered from it. b costs
  // one plain lookup, and the listing is not fetched again while it is younger than 300 s.
  EXPECT_EQ(world.asked(), (Counts{2, 1, 1})) << "b was not: a plain lookup within 300 s of the listing";
  EXPECT_EQ(world.found(kDirectory, "zz"), "EntryNotFound");
  // For the same reason, a missing name also needs a plain lookup instead of being answered absent
  // from the listing.
  EXPECT_EQ(world.asked(), (Counts{3, 1, 1}));

  // 301 s is just past the 300 s window, so the next lookup fetches the listing again. The
  // directory's attributes are reloaded too, which makes the total {4,2,2}.
  world.clock->advance(301s);
  world.files.set_listing_options({.page_size = 100, .dot_entries = true, .entry_attributes = true});
  EXPECT_EQ(world.found(kDirectory, "yy"), "EntryNotFound");
  EXPECT_EQ(world.asked(), (Counts{4, 2, 2})) << "the listing is fetched again after 300 s";
}

TEST(Lookup, ANameIsAskedAgainOnlyAfterItsEntryExpired) {
  LookupWorld world;
  EXPECT_EQ(world.found(kDirectory, "a"), "30");
  const Counts first = world.asked();
  // At 29 s the entry is still fresh, so the counts stay unchanged.
  world.clock->advance(29s);
  EXPECT_EQ(world.found(kDirectory, "a"), "30");
  EXPECT_EQ(world.asked(), first);
  // The total is now 30 s. An entry is answered from the cache below that age and asked again once
  // it reaches 30 s.
  world.clock->advance(1s);
  EXPECT_EQ(world.found(kDirectory, "a"), "30");
  EXPECT_EQ(world.asked()[0], first[0] + 1) << "a plain lookup";
  EXPECT_EQ(world.asked()[1], first[1]) << "the listing is still recent";
}

TEST(Lookup, AfterTheLifetimeOneLookupAsksTheServerAndTheNextIsAnsweredFromTheCache) {
  LookupWorld world;
  EXPECT_EQ(world.found(kDirectory, "a"), "30");
  // Advancing exactly 30 s makes the first entry stale. The lookup that follows renews both the
  // entry and the child's attributes.
  world.clock->advance(30s);
  EXPECT_EQ(world.found(kDirectory, "a"), "30");
  const Counts renewed = world.asked();
  EXPECT_EQ(world.found(kDirectory, "a"), "30");
  EXPECT_EQ(world.asked(), renewed) << "the entry and the child's attributes were renewed";
}

TEST(Lookup, AMissingNameLeavesANegativeEntry) {
  LookupWorld world;
  // With one entry per page the listing never covers "zz". The first miss therefore reaches the
  // server, and the negative entry it leaves behind is what answers the second lookup.
  world.files.set_page_size(1);  // the listing stays incomplete
  EXPECT_EQ(world.found(kDirectory, "zz"), "EntryNotFound");
  const Counts first = world.asked();
  auto again = world.lookup(kDirectory, "zz");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->as_entry_not_found());
  EXPECT_TRUE(again->entry().read()->as_negative());
  EXPECT_FALSE(again->attributes());
  EXPECT_EQ(world.asked(), first);
}

TEST(Lookup, ADirectoryNotYetOnTheServerAnswersWithoutARequest) {
  LookupWorld world;
  // Inode 50 is cached as a directory that never expires, with the flag that the server knows it
  // set to false. Since the server cannot have entries under it, every name is missing.
  world.cached(directory_attributes(50, 1, "new"), cache::CacheValidity::NeverExpires{}, false);
  LogCapture log("debug");
  EXPECT_EQ(world.found(50, "x"), "EntryNotFound");
  // The server's request log stays empty: the answer comes from the parent's local state alone.
  EXPECT_TRUE(world.files.log().empty());
  EXPECT_TRUE(
      log.contains("lookup_inode_skip_permissions: returning EntryNotFound for DirectoryEntryName(\"x\") in "
                   "InodeId(0x32) without "
                   "server check (parent_known_to_server=false, parent_fully_cached=false)"));
  // Even without a request, a negative entry for "x" is recorded in the directory cache.
  auto entry = world.directories().lookup(id(50), name("x"));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->read()->as_negative());
}

TEST(Lookup, RefusesNamesNoEntryMayHave) {
  LookupWorld world;
  // The refused names are: empty, ".", "..", a name holding '/', "/" alone, a name with an
  // embedded NUL (the explicit length 3 keeps the NUL in the string), and 256 bytes, one byte over
  // the limit.
  const std::vector<std::string> refused = {
      "", ".", "..", "a/b", "/", std::string("a\0b", 3), std::string(256, 'n'),
  };
  for (const std::string& entry : refused) {
    SCOPED_TRACE(debug(name(entry)));
    auto result = world.lookup(kDirectory, entry);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error(), Kind::InvalidArguments);
    }
    auto skipping = run(
        world.fs.lookup_inode_skip_permissions(*world.cache.get_inode_ref(id(1)), name(entry), std::nullopt));
    EXPECT_FALSE(skipping);
    if (!skipping) {
      EXPECT_EQ(skipping.error(), Kind::InvalidArguments);
    }
  }
  EXPECT_TRUE(world.files.log().empty()) << "nothing is asked for a name refused";
  EXPECT_EQ(world.found(kDirectory, std::string(255, 'n')), "EntryNotFound") << "255 bytes are allowed";
  // "..." is an ordinary name, not a dot entry. Like the 255-byte name, it reaches an actual
  // lookup and is simply missing.
  EXPECT_EQ(world.found(kDirectory, "..."), "EntryNotFound");
}

TEST(Lookup, TheCallerMustBeAllowedToSearchTheDirectory) {
  LookupWorld world;
  // Mode 0700 with root as owner, so kCaller (uid 1000) lacks search permission. The entry
  // "inside" and the attributes of 61 are then cached, so a lookup could be answered without
  // asking the server.
  world.cached(directory_attributes(60, 1, "private", 0700));  // owned by root
  (void)world.directories().insert(id(60), name("inside"), id(61), std::nullopt,
                                   cache::directory::ServerAnswer{world.now()});
  world.cached(attributes_of(61));
  LogCapture log("warn");
  auto refused = world.lookup(60, "inside");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Kind::InsufficientPermissions);
  // The refusal writes exactly one warning under the access logger.
  EXPECT_EQ(log.messages("ostrel_client::operations::access").size(), 1u);
  // With no caller, the permission check is skipped and the cached entry answers. The server log
  // stays empty in both cases.
  EXPECT_TRUE(run(world.fs.lookup_inode(id(60), name("inside"), std::nullopt))) << "no caller, no check";
  EXPECT_TRUE(world.files.log().empty());
}

// The cached entry names a child that the server no longer has: the entry is made stale and the lookup
// runs again, asking the server this time.
TEST(Lookup, RetriesWhenTheServerContradictsACachedEntry) {
  // A fresh cached entry names inode 99, which the server never had. The parent's attributes are
  // cached valid for 30 s so that they are not reloaded.
  LookupWorld world;
  (void)world.directories().insert(id(kDirectory), name("gone"), id(99), std::nullopt,
                                   cache::directory::ServerAnswer{world.now()});
  world.cached(directory_attributes(kDirectory, 1, "d"),
               cache::CacheValidity::clean(world.now(), 30s, std::nullopt));
  LogCapture log("warn");
  EXPECT_EQ(world.found(kDirectory, "gone"), "EntryNotFound");
  EXPECT_EQ(
      log.messages("ostrel_client::operations::lookup"),
      std::vector<std::string>{"lookup_inode_skip_permissions: read inconsistency detected, retrying..."});
  // The attribute load of 99 fails, which marks the entry stale. The retried lookup then sends one
  // lookup and one listing, so the counts are {1,1,1} with no second attribute load.
  EXPECT_EQ(world.asked(), (Counts{1, 1, 1})) << "the child's attributes, then the lookup with the listing";
}

TEST(Lookup, ServerErrorsAreTheResult) {
  LookupWorld world;
  world.cached(directory_attributes(kDirectory, 1, "d"));
  // The directory's attributes are cached first, so the failing request is the lookup itself. The
  // server status is mapped to the error kind of the same name.
  world.files.fail_next(kLookup, file_protocol::NotDirectory);
  auto result = world.lookup(kDirectory, "a");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Kind::NotDirectory);
  EXPECT_FALSE(world.directories().lookup(id(kDirectory), name("a"))) << "nothing is recorded";
  // Inode 404 does not exist on the server, so loading the parent fails with NoSuchFile before any
  // lookup.
  EXPECT_EQ(world.found(404, "a"), "NoSuchFile") << "a parent that cannot be loaded";
}

TEST(LookupResult, AttributesOfEachVariant) {
  LookupWorld world;
  auto found = world.lookup(kDirectory, "a");
  auto missing = world.lookup(kDirectory, "zz");
  ASSERT_TRUE(found && missing);
  ASSERT_TRUE(found->attributes());
  EXPECT_EQ(found->attributes()->key(), id(30));
  EXPECT_FALSE(missing->attributes());
  // unwrap_attributes on the not-found variant panics with the message checked below. attributes()
  // instead returns an empty value.
  try {
    (void)missing->unwrap_attributes();
    ADD_FAILURE() << "no panic";
  } catch (const sollan_common::Panic& panic) {
    EXPECT_STREQ(panic.what(), "EntryNotFound does not have attributes");
  }
}

TEST(ProcessLookupResponse, AnAnswerWithoutAnInodeButWithOtherFieldsIsMalformed) {
  LookupWorld world;
  const auto& directories = world.directories();
  service::client::LookupResponse answer;
  // The answer has an offset but no inode. That combination counts as malformed, which an
  // all-empty answer (meaning "absent") does not.
  answer.offset = sollan_common::types::DirentOffset{5};
  auto reservation = run(directories.reserve_entry(id(kDirectory), name("odd")));
  ASSERT_TRUE(reservation);
  auto result = lookup::process_lookup_response(directories, id(kDirectory), name("odd"),
                                                std::move(*reservation), answer, world.now());
  ASSERT_FALSE(result);
  // The error text embeds the debug form of the whole answer. The reservation is consumed and no
  // entry is left behind.
  EXPECT_EQ(result.error(), err::FileError::generic_failure("unexpected lookup response: " + debug(answer)));
  EXPECT_FALSE(directories.lookup(id(kDirectory), name("odd")));

  // A dirty entry of a local change stays over the server's answer.
  (void)directories.insert(id(kDirectory), name("mine"), id(70), std::nullopt,
                           cache::directory::LocalChange{vfs::RequestNonce{3}});
  auto again = run(directories.reserve_entry(id(kDirectory), name("mine")));
  ASSERT_TRUE(again);
  auto rejected =
      lookup::process_lookup_response(directories, id(kDirectory), name("mine"), std::move(*again),
                                      service::client::LookupResponse{}, world.now());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), Kind::ReadInconsistencyTryAgain);
}

TEST(ProcessLookupResponse, AnAnswerAskedBeforeAChangeWasCommittedDoesNotReplaceIt) {
  LookupWorld world;
  const auto& directories = world.directories();
  // asked_at stands for the moment a lookup was sent. The change below is made one second later
  // and marked clean.
  const cache::Instant asked_at = world.now();
  world.clock->advance(1s);
  (void)directories.insert(id(kDirectory), name("made"), id(70), std::nullopt,
                           cache::directory::LocalChange{vfs::RequestNonce{3}});
  // Marking the nonce clean stands for the server committing the change. The entry stays positive
  // but is no longer dirty.
  directories.mark_clean(vfs::RequestNonce{3}, id(kDirectory), name("made"));
  world.clock->advance(1s);

  auto late = run(directories.reserve_entry(id(kDirectory), name("made")));
  ASSERT_TRUE(late);
  auto rejected = lookup::process_lookup_response(directories, id(kDirectory), name("made"), std::move(*late),
                                                  service::client::LookupResponse{}, asked_at);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), Kind::ReadInconsistencyTryAgain);

  auto fresh = run(directories.reserve_entry(id(kDirectory), name("made")));
  ASSERT_TRUE(fresh);
  auto accepted =
      lookup::process_lookup_response(directories, id(kDirectory), name("made"), std::move(*fresh),
                                      service::client::LookupResponse{}, world.now());
  ASSERT_TRUE(accepted) << "asked after the commit: the server's absence is news";
  // The answer was given after the commit, so absence replaces the committed entry with one that
  // is not positive.
  EXPECT_FALSE(accepted->entry.read()->as_positive());
}

}  // namespace
}  // namespace ostrel_client::operations
