// Rename against the in-memory file server: moves within and between delegated directories, replacing
// files and empty directories, the refusals (a missing name, a directory with entries, a directory moved
// into itself, a parent without a delegation), renames that change nothing, and a refusal that must leave
// the cached values as they were.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations_namespace_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using ostrel_test_support::DiskModel;
using sollan_common::debug::debug;

// /w: a (30, "aaa"), b (31, "bb"), c (a second link of 31), e (40, empty), f (41) holding x (42) and g
// (43, empty), s (44, empty).
struct RenameWorld : NamespaceWorld {
  // The entries are built in the server model before delegate(), so the delegated tree already
  // holds them.
  RenameWorld() {
    files.edit([](DiskModel& model) {
      model.add_file(kDelegated, "a", "aaa", 30);
      model.add_file(kDelegated, "b", "bb", 31);
      // This gives inode 31 a second name, which is why b and c show nlink=2.
      ASSERT_EQ(model.link(ostrel_test_support::Actor{}, kDelegated, "c", 31, std::nullopt), file_protocol::Ok);
      model.add_directory(kDelegated, "e", 40);
      model.add_directory(kDelegated, "f", 41);
      model.add_file(41, "x", "x", 42);
      model.add_directory(41, "g", 43);
      model.add_directory(kDelegated, "s", 44);
    });
    delegate();
  }
};

// This is the /w tree as built. Cases that change nothing expect it, and the loop compares against
// it to decide whether a commit is due.
constexpr std::string_view kUnchanged =
    "/w Directory 4096\n/w/a File 3\n/w/b File 2 nlink=2\n/w/c File 2 nlink=2\n/w/e Directory 4096\n"
    "/w/f Directory 4096\n/w/f/g Directory 4096\n/w/f/x File 1\n/w/s Directory 4096\n";

// A replace drops a link from the target's inode. b onto a removes inode 30, while 31 stays at
// nlink=2. a onto b leaves c as the only link of 31, so it is shown without nlink. Renames onto
// the same inode report ok and change nothing.
TEST(Rename, WhatEachMoveLeavesOnTheServer) {
  struct Case {
    std::string label;
    std::uint64_t old_parent;
    std::string old_name;
    std::uint64_t new_parent;
    std::string new_name;
    std::string outcome;
    std::string tree;  // of /w after a sync
  };
  const std::vector<Case> cases{
      {"within one directory", kDelegated, "a", kDelegated, "z", "ok",
       "/w Directory 4096\n/w/b File 2 nlink=2\n/w/c File 2 nlink=2\n/w/e Directory 4096\n/w/f Directory 4096\n"
       "/w/f/g Directory 4096\n/w/f/x File 1\n/w/s Directory 4096\n/w/z File 3\n"},
      {"into another directory", kDelegated, "a", 44, "a", "ok",
       "/w Directory 4096\n/w/b File 2 nlink=2\n/w/c File 2 nlink=2\n/w/e Directory 4096\n/w/f Directory 4096\n"
       "/w/f/g Directory 4096\n/w/f/x File 1\n/w/s Directory 4096\n/w/s/a File 3\n"},
      {"a directory into another", 41, "g", 40, "g", "ok",
       "/w Directory 4096\n/w/a File 3\n/w/b File 2 nlink=2\n/w/c File 2 nlink=2\n/w/e Directory 4096\n"
       "/w/e/g Directory 4096\n/w/f Directory 4096\n/w/f/x File 1\n/w/s Directory 4096\n"},
      {"onto a file with one link left", kDelegated, "b", kDelegated, "a", "ok",
       "/w Directory 4096\n/w/a File 2 nlink=2\n/w/c File 2 nlink=2\n/w/e Directory 4096\n/w/f Directory 4096\n"
       "/w/f/g Directory 4096\n/w/f/x File 1\n/w/s Directory 4096\n"},
      {"onto one of two links", kDelegated, "a", kDelegated, "b", "ok",
       "/w Directory 4096\n/w/b File 3\n/w/c File 2\n/w/e Directory 4096\n/w/f Directory 4096\n"
       "/w/f/g Directory 4096\n/w/f/x File 1\n/w/s Directory 4096\n"},
      {"a directory onto an empty one", kDelegated, "f", kDelegated, "e", "ok",
       "/w Directory 4096\n/w/a File 3\n/w/b File 2 nlink=2\n/w/c File 2 nlink=2\n/w/e Directory 4096\n"
       "/w/e/g Directory 4096\n/w/e/x File 1\n/w/s Directory 4096\n"},
      {"a directory onto one with entries", kDelegated, "e", kDelegated, "f", "DirectoryNotEmpty",
       std::string(kUnchanged)},
      {"a file onto a directory", kDelegated, "a", kDelegated, "e", "IsADirectory", std::string(kUnchanged)},
      {"a directory onto a file", kDelegated, "e", kDelegated, "a", "NotDirectory", std::string(kUnchanged)},
      {"a missing name", kDelegated, "zz", kDelegated, "y", "NoSuchFile", std::string(kUnchanged)},
      {"a name onto itself", kDelegated, "a", kDelegated, "a", "ok", std::string(kUnchanged)},
      {"a name onto another link of its inode", kDelegated, "b", kDelegated, "c", "ok", std::string(kUnchanged)},
      {"a directory into itself", kDelegated, "f", 41, "f", "InvalidArguments", std::string(kUnchanged)},
      {"a directory into its subtree", kDelegated, "f", 43, "f", "InvalidArguments", std::string(kUnchanged)},
      {"into a directory without a delegation", kDelegated, "a", kShared, "a", "ReadOnly",
       std::string(kUnchanged)},
      {"out of a directory without a delegation", kShared, "a", kDelegated, "q", "ReadOnly",
       std::string(kUnchanged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RenameWorld world;
    EXPECT_EQ(outcome(world.rename(c.old_parent, c.old_name, c.new_parent, c.new_name)), c.outcome);
    // A rename that succeeds without changing the tree must still send no commit.
    const bool changed = c.tree != kUnchanged;
    EXPECT_EQ(world.requests(kCommit), 0u);
    const std::string synced = outcome(world.sync());
    EXPECT_EQ(synced, "ok");
    // If the sync failed, the tree and consistency checks are skipped because the failure was
    // already reported.
    if (synced != "ok") continue;
    EXPECT_EQ(world.requests(kCommit), changed ? 1u : 0u);
    EXPECT_EQ(world.tree(), c.tree);
    EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
  }
}

// Y may move under Z only after X (holding Z) has left Y's subtree. The first move waits behind a pending
// change of X, and the second shares no inode with the first: only their order among directory moves keeps
// the server from seeing Y moved into its own subtree.
TEST(Rename, AMoveOfADirectoryIsCommittedAfterAnEarlierMoveItDependsOn) {
  NamespaceWorld world;
  world.files.edit([](DiskModel& model) {
    model.add_directory(kDelegated, "Q", 50);
    model.add_directory(kDelegated, "Y", 51);
    model.add_directory(51, "P", 52);
    model.add_directory(52, "X", 53);
    model.add_directory(53, "Z", 54);
  });
  world.delegate();
  // Each directory must be found before the moves.
  for (const auto& [parent, entry] :
       {std::pair{kDelegated, "Q"}, {kDelegated, "Y"}, {51, "P"}, {52, "X"}, {53, "Z"}}) {
    ASSERT_NE(world.found(parent, entry), "EntryNotFound");
  }

  // The mode change as root leaves X (53) with the pending change that the first move waits
  // behind.
  setattr::AttributeChange mode;
  mode.mode = 0700;
  ASSERT_TRUE(
      ostrel_test_support::run(world.fs.setattr(id(53), mode, sollan_common::types::UnixUserV1{0, 0})));
  // X moves from P to Q and so leaves Y's subtree. Only after that can Y move under Z without
  // becoming its own ancestor.
  ASSERT_EQ(outcome(world.rename(52, "X", 50, "X")), "ok");
  ASSERT_EQ(outcome(world.rename(kDelegated, "Y", 54, "Y")), "ok");
  ASSERT_EQ(outcome(world.sync()), "ok");

  EXPECT_EQ(world.tree(),
            "/w Directory 4096\n/w/Q Directory 4096\n/w/Q/X Directory 4096\n/w/Q/X/Z Directory 4096\n"
            "/w/Q/X/Z/Y Directory 4096\n/w/Q/X/Z/Y/P Directory 4096\n");
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
  EXPECT_FALSE(world.status.first.is_failed());
}

// After a moves to 44 as "m", lookups of both names are answered with no new request. Inode 30's
// only backpointer is now (m, 44), and it and both parents stay dirty until a commit.
TEST(Rename, TheCacheAnswersForBothNamesAfterAMove) {
  RenameWorld world;
  EXPECT_EQ(world.found(kDelegated, "a"), "30");
  ASSERT_EQ(outcome(world.rename(kDelegated, "a", 44, "m")), "ok");
  const std::size_t before = world.files.log().size();
  EXPECT_EQ(world.found(kDelegated, "a"), "EntryNotFound");
  EXPECT_EQ(world.found(44, "m"), "30");
  EXPECT_EQ(world.files.log().size(), before);
  const auto moved = world.metadata(30);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->attributes.backpointers, (std::vector<vfs::InodeBackpointer>{{name("m"), id(44)}}));
  EXPECT_EQ(moved->attributes.nlink, 1u);
  EXPECT_TRUE(moved->validity.is_dirty());
  EXPECT_TRUE(world.metadata(kDelegated)->validity.is_dirty());
  EXPECT_TRUE(world.metadata(44)->validity.is_dirty());
}

// Moving s onto the empty directory e takes away the only link of inode 40. It is kept with nlink
// 0 and marked deleted until the sync drops it.
TEST(Rename, AReplacedLastLinkIsMarkedDeletedUntilTheCommit) {
  RenameWorld world;
  EXPECT_EQ(world.found(kDelegated, "e"), "40");
  ASSERT_EQ(outcome(world.rename(kDelegated, "s", kDelegated, "e")), "ok");
  const auto replaced = world.metadata(40);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->is_deleted);
  EXPECT_EQ(replaced->attributes.nlink, 0u);
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_FALSE(world.metadata(40)) << "the commit removed it from the caches";
}

// Forcing the cached nlink of 31 to 0 makes the replace of b fail with a server error that names
// 0x1f. Both inodes must match their snapshots, neither entry may be dirty, and the sync sends no
// commit.
TEST(Rename, AnInconsistentLinkCountChangesNothingInTheCache) {
  RenameWorld world;
  EXPECT_EQ(world.found(kDelegated, "a"), "30");
  EXPECT_EQ(world.found(kDelegated, "b"), "31");
  // 30 is captured before the nlink edit and 31 after it, so each comparison covers only what the
  // rename did.
  const cache::InodeMetadata moved_before = *world.metadata(30);
  world.cache.inode_cache().get(id(31))->write()->attributes.nlink = 0;
  const cache::InodeMetadata replaced_before = *world.metadata(31);

  EXPECT_EQ(outcome(world.rename(kDelegated, "a", kDelegated, "b")),
            "ServerError(\"inode InodeId(0x1f) has nlink=0, cannot unlink further\")");
  EXPECT_EQ(debug(*world.metadata(30)), debug(moved_before));
  EXPECT_EQ(debug(*world.metadata(31)), debug(replaced_before));
  EXPECT_FALSE(world.entry_dirty(kDelegated, "a"));
  EXPECT_FALSE(world.entry_dirty(kDelegated, "b"));
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.requests(kCommit), 0u);
}

// A delegation path for inode 30 is cached against kDelegated. After a moves into v (22), no guard
// is found for 30, so the old path no longer covers the moved inode.
TEST(Rename, AMovedInodeForgetsTheDelegationCachedForItsOldPath) {
  NamespaceWorld world;
  world.files.add_file(kDelegated, "a", 30, "aaa");
  world.files.add_directory(1, "v", 22);
  world.delegate();
  world.delegate(22);
  const std::vector<sollan_common::types::InodeIdV1> path{id(30)};
  world.delegations->try_cache_delegation_path(path, id(kDelegated));
  ASSERT_EQ(world.delegations->try_get_delegation_guard(id(30))->inode_id(), id(kDelegated));

  ASSERT_EQ(outcome(world.rename(kDelegated, "a", 22, "a")), "ok");
  EXPECT_FALSE(world.delegations->try_get_delegation_guard(id(30)));
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree("/v"), "/v Directory 4096\n/v/a File 3\n");
}

}  // namespace
}  // namespace ostrel_client::operations
