// Unlink against the in-memory file server: what each kind of name leaves in the caches and, after a sync,
// on the server; the refusals; and the silly rename of a file that this client still has open, which
// lives on in the client's "unlinked" directory until its last handle goes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "operations_namespace_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using ostrel_test_support::DiskModel;
using ostrel_test_support::run;
using sollan_common::debug::debug;

void seed_file(DiskModel& model) { model.add_file(kDelegated, "a", "aaa", 30); }
void seed_two_links(DiskModel& model) {
  seed_file(model);
  ASSERT_EQ(model.link(ostrel_test_support::Actor{}, kDelegated, "b", 30, std::nullopt), file_protocol::Ok);
}
void seed_directory(DiskModel& model) { model.add_directory(kDelegated, "a", 30); }
void seed_full_directory(DiskModel& model) {
  seed_directory(model);
  model.add_file(30, "x", "x", 31);
}

TEST(Unlink, WhatEachNameLeavesOnTheServer) {
  struct Case {
    std::string label;
    std::function<void(DiskModel&)> seed;
    std::string outcome;
    std::string tree;  // of /w after a sync
  };
  const std::vector<Case> cases{
      {"the last link of a file", seed_file, "ok", "/w Directory 4096\n"},
      {"one of two links", seed_two_links, "ok", "/w Directory 4096\n/w/b File 3\n"},
      {"an empty directory", seed_directory, "ok", "/w Directory 4096\n"},
      {"a directory with entries", seed_full_directory, "DirectoryNotEmpty",
       "/w Directory 4096\n/w/a Directory 4096\n/w/a/x File 1\n"},
      {"a missing name", [](DiskModel&) {}, "NoSuchFile", "/w Directory 4096\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NamespaceWorld world;
    world.files.edit(c.seed);
    world.delegate();
    EXPECT_EQ(outcome(world.unlink(kDelegated, "a")), c.outcome);
    EXPECT_EQ(world.requests(kCommit), 0u) << "nothing is sent before a sync";
    if (c.outcome == "ok") {
      EXPECT_TRUE(world.entry_dirty(kDelegated, "a"));
      EXPECT_EQ(world.found(kDelegated, "a"), "EntryNotFound");
    }
    ASSERT_EQ(outcome(world.sync()), "ok");
    EXPECT_EQ(world.tree(), c.tree);
    EXPECT_EQ(world.tree("/.client"), "/.client Directory 4096\n/.client/unlinked Directory 4096\n")
        << "made by the first unlink, whatever its outcome";
    EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
  }
}

TEST(Unlink, OneOfTwoLinksLeavesTheOtherInTheCache) {
  NamespaceWorld world;
  world.files.edit(seed_two_links);
  world.delegate();
  EXPECT_EQ(world.found(kDelegated, "a"), "30");
  ASSERT_EQ(outcome(world.unlink(kDelegated, "a")), "ok");
  const auto metadata = world.metadata(30);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->attributes.nlink, 1u);
  EXPECT_EQ(metadata->attributes.backpointers, (std::vector<vfs::InodeBackpointer>{{name("b"), id(kDelegated)}}));
  EXPECT_TRUE(metadata->validity.is_dirty());
  EXPECT_EQ(world.found(kDelegated, "b"), "30");
}

TEST(Unlink, TheLastLinkEndsADelegationOfTheInode) {
  NamespaceWorld world;
  world.files.edit(seed_directory);
  world.delegate();
  world.delegations->note_active_delegation_from_server(id(30));
  ASSERT_EQ(outcome(world.unlink(kDelegated, "a")), "ok");
  EXPECT_FALSE(world.delegations->get_delegation_state(id(30)));
}

TEST(Unlink, OutsideADelegationNothingIsRemovedOrAsked) {
  NamespaceWorld world;
  world.files.add_file(kShared, "a", 30, "aaa");
  world.delegate();
  const std::size_t before = world.files.log().size();
  EXPECT_EQ(outcome(world.unlink(kShared, "a")), "ReadOnly");
  EXPECT_EQ(world.files.log().size(), before + 1) << "only the parent's attributes were loaded";
  EXPECT_EQ(outcome(world.unlink(kDelegated, "a")), "NoSuchFile");
}

TEST(Unlink, AnOpenFileLivesOnInTheUnlinkedDirectoryUntilItsLastHandleGoes) {
  NamespaceWorld world;
  world.files.add_file(kDelegated, "a", 30, "aaa");
  world.delegate();
  auto reader = run(world.fs.open_file(id(30), 4, std::nullopt));
  auto other_reader = run(world.fs.open_file(id(30), 4, std::nullopt));
  ASSERT_TRUE(reader && other_reader);

  ASSERT_EQ(outcome(world.unlink(kDelegated, "a")), "ok");
  EXPECT_EQ(world.found(kDelegated, "a"), "EntryNotFound");
  const auto metadata = world.metadata(30);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->attributes.nlink, 1u);
  ASSERT_EQ(metadata->attributes.backpointers.size(), 1u);
  const vfs::InodeBackpointer renamed = metadata->attributes.backpointers.front();
  EXPECT_TRUE(renamed.entry_name.bytes().starts_with("30_")) << debug(renamed.entry_name);
  EXPECT_EQ(world.found(renamed.parent_inode_id.value, renamed.entry_name.bytes()), "30");

  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree(), "/w Directory 4096\n");
  const std::string renamed_tree = fmt::format("/.client/unlinked Directory 4096\n/.client/unlinked/{} File 3\n",
                                               renamed.entry_name.bytes());
  EXPECT_EQ(world.tree("/.client/unlinked"), renamed_tree);
  EXPECT_EQ(world.files.file_data(30), "aaa") << "the inode is still there to read";

  // Only the release of the last handle removes the renamed entry.
  ASSERT_EQ(outcome(run(world.fs.release_file(id(30), reader->handle, std::nullopt))), "ok");
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree("/.client/unlinked"), renamed_tree);
  ASSERT_EQ(outcome(run(world.fs.release_file(id(30), other_reader->handle, std::nullopt))), "ok");
  EXPECT_EQ(world.found(renamed.parent_inode_id.value, renamed.entry_name.bytes()), "EntryNotFound");
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree("/.client/unlinked"), "/.client/unlinked Directory 4096\n");
  EXPECT_FALSE(world.files.attributes(30)) << "the inode went with its last link";
  EXPECT_FALSE(world.metadata(30)) << "and left the caches";
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

TEST(Unlink, OnlyAnOpenRegularFileIsRenamed) {
  NamespaceWorld world;
  world.files.add_directory(kDelegated, "a", 30);
  world.delegate();
  ASSERT_TRUE(run(world.fs.open_file(id(30), 4, std::nullopt)));
  ASSERT_EQ(outcome(world.unlink(kDelegated, "a")), "ok");
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree("/.client/unlinked"), "/.client/unlinked Directory 4096\n");
  EXPECT_FALSE(world.files.attributes(30));
}

}  // namespace
}  // namespace ostrel_client::operations
