// Unlink against the in-memory file server: what each kind of name leaves in the caches and, after a sync,
// on the server; the refusals; and the silly rename of a file that this client still has open, which
// lives on in the client's "unlinked" directory until its last handle goes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "operations_namespace_fixture.h"
#include "ostrel_test_support/async_probe.h"
#include "ostrel_test_support/eventually.h"
#include "ostrel_test_support/in_process_service.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using ostrel_test_support::DiskModel;
using ostrel_test_support::run;
using service::client::ReadRoute;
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
  const auto check_row = [&](const Case& c) {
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
    EXPECT_EQ(world.tree("/.client/1"), "/.client/1 Directory 4096\n/.client/1/unlinked Directory 4096\n")
        << "made by the first unlink, whatever its outcome";
    EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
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

TEST(Unlink, AMountAnswerWithoutTheClientsDirectoryFailsTheUnlink) {
  NamespaceWorld world;
  world.files.edit(seed_file);
  world.files.set_mount_response(file_protocol::MountResponse());
  world.delegate();
  ASSERT_EQ(*world.client_directory->lock(), std::nullopt);
  EXPECT_EQ(outcome(world.unlink(kDelegated, "a")), "ServerError(\"Client directory inode ID should be set\")");
  EXPECT_EQ(world.found(kDelegated, "a"), "30") << "nothing was removed";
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
  const std::string renamed_tree = fmt::format(
      "/.client/1/unlinked Directory 4096\n/.client/1/unlinked/{} File 3\n", renamed.entry_name.bytes());
  EXPECT_EQ(world.tree("/.client/1/unlinked"), renamed_tree);
  EXPECT_EQ(world.files.file_data(30), "aaa") << "the inode is still there to read";

  // Only the release of the last handle removes the renamed entry.
  ASSERT_EQ(outcome(run(world.fs.release_file(id(30), reader->handle, std::nullopt))), "ok");
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree("/.client/1/unlinked"), renamed_tree);
  ASSERT_EQ(outcome(run(world.fs.release_file(id(30), other_reader->handle, std::nullopt))), "ok");
  EXPECT_EQ(world.found(renamed.parent_inode_id.value, renamed.entry_name.bytes()), "EntryNotFound");
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree("/.client/1/unlinked"), "/.client/1/unlinked Directory 4096\n");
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
  EXPECT_EQ(world.tree("/.client/1/unlinked"), "/.client/1/unlinked Directory 4096\n");
  EXPECT_FALSE(world.files.attributes(30));
}

// Another client's first request opens its connection with a handshake, which names that client's own
// directory: a read by another client takes no delegation of this one, so the move aside of an open file
// this client unlinks, and its removal on the last release, commit on either server.
TEST(Unlink, AnotherClientsReadLeavesTheMoveAsideOfAnOpenFileToCommit) {
  using Read = std::function<bool(service::client::OstrelService&)>;
  const Read get_attributes = [](service::client::OstrelService& other) {
    return run(other.get_attributes(id(30), std::nullopt)).has_value();
  };
  const Read read_inode = [](service::client::OstrelService& other) {
    return run(other.read_inode(id(30), 0, 3, ReadRoute::Leader, std::nullopt)).has_value();
  };
  struct Case {
    std::string label;
    Read read;
    bool strict;
    bool unlinked_made_before;  // by an earlier unlink, or by this one after the other client's read
  };
  const std::vector<Case> cases{
      {"getAttributes, lenient server", get_attributes, false, false},
      {"readInode, lenient server", read_inode, false, true},
      {"getAttributes, strict server", get_attributes, true, true},
      {"readInode, strict server", read_inode, true, false},
  };
  const auto check_row = [&](const Case& c) {
    NamespaceWorld world;
    world.files.set_strict_delegations(c.strict);
    world.files.add_file(kDelegated, "f", 30, "fff");
    world.files.add_file(kDelegated, "g", 31, "g");
    world.delegate();
    if (c.unlinked_made_before) {
      ASSERT_EQ(outcome(world.unlink(kDelegated, "g")), "ok");
    }
    ASSERT_EQ(outcome(world.sync()), "ok");

    ostrel_test_support::InProcessServiceOptions options;
    options.client_id = 2;
    service::client::OwnedOstrelServiceClient other =
        ostrel_test_support::make_in_process_service(world.files, std::move(options));
    ASSERT_TRUE(c.read(*other));

    auto reader = run(world.fs.open_file(id(30), 4, std::nullopt));
    ASSERT_TRUE(reader);
    ASSERT_EQ(outcome(world.unlink(kDelegated, "f")), "ok");
    ASSERT_EQ(outcome(world.sync()), "ok");
    EXPECT_EQ(world.tree("/w/f"), "") << "moved aside";
    ASSERT_EQ(outcome(run(world.fs.release_file(id(30), reader->handle, std::nullopt))), "ok");
    ASSERT_EQ(outcome(world.sync()), "ok");
    EXPECT_FALSE(world.files.attributes(30)) << "gone with its last handle";
    EXPECT_EQ(world.tree("/.client/1/unlinked"), "/.client/1/unlinked Directory 4096\n");
    EXPECT_FALSE(world.status.first.failure());
    EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

// A strict server with /w/f (30, "fff") and /w/g, g unlinked and committed: that opens the connection that
// commits (whose handshake grants the client's own directory again, as every connection's does) and makes
// the "unlinked" directory. The client's own directory.
std::uint64_t strict_with_a_commit_made(NamespaceWorld& world) {
  world.files.set_strict_delegations(true);
  world.files.add_file(kDelegated, "f", 30, "fff");
  world.files.add_file(kDelegated, "g", 31, "g");
  world.delegate();
  EXPECT_EQ(outcome(world.unlink(kDelegated, "g")), "ok");
  EXPECT_EQ(outcome(world.sync()), "ok");
  return world.client_directory->lock()->value().value;
}

// Moving an open file aside changes the client's own directory: without a delegation over it, the unlink
// checks the directory out (not by force) before it moves anything. When that is refused the unlink is
// refused with it, instead of being queued to fail the whole file system at its commit.
TEST(Unlink, AnOpenFileChecksTheClientsOwnDirectoryOutWhenNoDelegationCoversIt) {
  struct Case {
    std::string label;
    bool held_by_another;
    std::string outcome;
    std::string tree;
  };
  const std::vector<Case> cases{
      {"the directory is free", false, "ok", "/w Directory 4096\n"},
      {"another client holds it", true, "DelegationConflict", "/w Directory 4096\n/w/f File 3\n"},
  };
  const auto check_row = [&](const Case& c) {
    NamespaceWorld world;
    const std::uint64_t own = strict_with_a_commit_made(world);
    world.files.edit([&](DiskModel& model) { ASSERT_EQ(model.checkin(1, own), file_protocol::Ok); });
    world.delegations->force_remove_delegation(id(own));
    if (c.held_by_another) {
      world.files.edit([&](DiskModel& model) { ASSERT_EQ(model.checkout(2, own, false), file_protocol::Ok); });
    }

    auto reader = run(world.fs.open_file(id(30), 4, std::nullopt));
    ASSERT_TRUE(reader);
    const std::size_t checkouts = world.requests(file_protocol::RequestOperation::kCheckoutInodeSubtree);
    EXPECT_EQ(outcome(world.unlink(kDelegated, "f")), c.outcome);
    const auto sent = world.files.log(file_protocol::RequestOperation::kCheckoutInodeSubtree);
    ASSERT_EQ(sent.size(), checkouts + 1);
    EXPECT_EQ(sent.back().operation.checkoutinodesubtree().inode_id(), own);
    EXPECT_FALSE(sent.back().operation.checkoutinodesubtree().force());
    ASSERT_EQ(outcome(world.sync()), "ok");
    EXPECT_FALSE(world.status.first.failure());
    EXPECT_EQ(world.tree(), c.tree);
    EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

// The move aside holds the delegation over the client's own directory until it is committed: a check-in of
// that directory waits for the commit, rather than giving the directory back with the move still to come.
TEST(Unlink, TheMoveAsideKeepsTheClientsOwnDirectoryUntilItIsCommitted) {
  NamespaceWorld world;
  const std::uint64_t own = strict_with_a_commit_made(world);
  auto reader = run(world.fs.open_file(id(30), 4, std::nullopt));
  ASSERT_TRUE(reader);
  ASSERT_EQ(outcome(world.unlink(kDelegated, "f")), "ok");

  const auto started = world.delegations->start_checkin(id(own));
  ASSERT_TRUE(started);
  boost::asio::io_context context;
  auto prepared = ostrel_test_support::start(
      context, world.delegations->prepare_for_server_checkin(id(own), started->generation()));
  ostrel_test_support::drain(context);
  EXPECT_FALSE(prepared->done) << "the uncommitted move still holds the directory";

  ASSERT_EQ(outcome(world.sync()), "ok");
  ASSERT_TRUE(ostrel_test_support::eventually([&] {
    ostrel_test_support::drain(context);
    return prepared->done.load();
  }));
  ASSERT_TRUE(prepared->value);
  EXPECT_TRUE(*prepared->value);
  EXPECT_FALSE(world.status.first.failure());
  EXPECT_FALSE(world.delegations->abandon_server_checkin(id(own), started->generation()));
}

// A server that names a directory as its own entry, or an inode 0, which no sound server does: the unlink
// fails with a server error and changes nothing.
TEST(Unlink, AnEntryNamingItsOwnDirectoryOrInodeZeroIsAServerError) {
  struct Case {
    std::string label;
    std::uint64_t answered;  // the inode that the server's lookup answer names
    // Whether the answer is newer than what the client holds of that inode, so that the client takes its
    // attributes (a file's) for the inode's own.
    bool newer;
  };
  const std::vector<Case> cases{
      // Taken for a file, the directory needs no emptiness check, which would otherwise find the entry
      // itself in it and refuse the unlink before it locks anything.
      {"the directory itself", kDelegated, true},
      {"inode 0", 0, false},
  };
  const auto check_row = [&](const Case& c) {
    NamespaceWorld world;
    world.files.add_file(kDelegated, "a", 30, "aaa");
    world.delegate();
    const std::uint64_t journal = world.files.journal_nonce();
    world.files.rewrite_answers([&c, journal](RequestKind kind, ostrel_test_support::FrameMessage& answer) {
      if (kind != kLookup) return;
      file_protocol::ResponseOperation response;
      ASSERT_TRUE(response.ParseFromString(answer.protobuf));
      if (!response.has_lookupresponse()) return;
      response.mutable_lookupresponse()->mutable_inode_location()->set_inode_id(c.answered);
      response.mutable_lookupresponse()->mutable_attributes()->set_inode_id(c.answered);
      if (c.newer) response.mutable_lookupresponse()->mutable_journal_nonce()->set_nonce(journal + 1);
      answer.protobuf = response.SerializeAsString();
    });
    EXPECT_EQ(outcome(world.unlink(kDelegated, "a")),
              fmt::format("ServerError(\"Entry DirectoryEntryName(\\\"a\\\") of directory InodeId({:#x}) names inode InodeId({:#x})\")",
                          kDelegated, c.answered));
    world.files.rewrite_answers({});
    ASSERT_EQ(outcome(world.sync()), "ok");
    EXPECT_EQ(world.tree(), "/w Directory 4096\n/w/a File 3\n");
    EXPECT_FALSE(world.status.first.failure());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

}  // namespace
}  // namespace ostrel_client::operations
