// Namespace operations that race on the same names and directories, run on the runtime with the file
// server holding one request kind at a gate, so that one operation waits between its lookup and its locks
// while the other one completes: the loser must notice what changed under it, and after a sync the
// server's namespace must be whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "../operations_namespace_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using ostrel_test_support::DiskModel;
using ostrel_test_support::run;
using ostrel_test_support::run_on;
using ostrel_test_support::spawn_on;

std::vector<std::string> sorted(std::vector<std::string> outcomes) {
  std::ranges::sort(outcomes);
  return outcomes;
}

// The file /w/a (30) under this client's delegation, and the client's "unlinked" directory on the server,
// which the client's cache holds as absent: as last seen at the server, or (with `nonce`) as removed by
// this client and not yet committed. Gives the client's directory.
std::uint64_t seed_unlinked_directory_seen_absent(NamespaceWorld& world,
                                                  std::optional<vfs::RequestNonce> nonce) {
  world.files.add_file(kDelegated, "a", 30, "aaa");
  world.delegate();
  EXPECT_EQ(world.found(kDelegated, "a"), "30");
  const std::uint64_t client_directory = world.client_directory->lock()->value().value;
  world.files.add_directory(client_directory, "unlinked", 40);
  EXPECT_EQ(world.cache.directory_cache()
                .insert_no_entry(id(client_directory), name("unlinked"), std::nullopt,
                                 nonce ? cache::directory::EntrySource(cache::directory::LocalChange{*nonce})
                                       : cache::directory::ServerAnswer{world.now()})
                .kind(),
            cache::engine::TryInsertKind::Inserted);
  return client_directory;
}

TEST(NamespaceRace, TwoUnlinksOfOneNameRemoveOneLink) {
  NamespaceWorld world;
  world.files.edit([](DiskModel& model) {
    model.add_file(kDelegated, "a", "aaa", 30);
    ASSERT_EQ(model.link(ostrel_test_support::Actor{}, kDelegated, "b", 30, std::nullopt), file_protocol::Ok);
  });
  world.delegate();
  EXPECT_EQ(world.found(kDelegated, "a"), "30");

  // Both wait at the lookup of the "unlinked" directory, after their own lookups of the name.
  sollan_common::log::LogCapture retries("debug");
  world.files.hold(kLookup);
  auto first = spawn_on(world.runtime, world.fs.unlink(id(kDelegated), name("a"), std::nullopt));
  auto second = spawn_on(world.runtime, world.fs.unlink(id(kDelegated), name("a"), std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kLookup, 2));
  world.files.open(kLookup);
  EXPECT_EQ(sorted({outcome(first.get()), outcome(second.get())}), (std::vector<std::string>{"NoSuchFile", "ok"}));
  EXPECT_EQ(world.metadata(30)->attributes.nlink, 1u);
  EXPECT_EQ(retries.messages("ostrel_client::operations::unlink"),
            std::vector<std::string>{"unlink: read inconsistency detected (attempt 1), retrying..."});

  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree(), "/w Directory 4096\n/w/b File 3\n");
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

// An unlink whose create of the "unlinked" directory finds it made, and whose lookup after that still
// sees it absent (here the server's own answer, standing in for an answer to a lookup that was sent before
// the directory was made and arrives late), looks again instead of failing.
TEST(NamespaceRace, AnUnlinkThatFindsTheUnlinkedDirectoryGoneAfterItsCreateFailedLooksAgain) {
  NamespaceWorld world;
  // The client last saw no such name.
  const std::uint64_t client_directory = seed_unlinked_directory_seen_absent(world, std::nullopt);

  sollan_common::log::LogCapture retries("debug");
  world.files.hold(kLookup);
  auto unlinked = spawn_on(world.runtime, world.fs.unlink(id(kDelegated), name("a"), std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kLookup, 1));
  EXPECT_EQ(world.requests(kCreateInode), 1u) << "the create found the name taken";
  world.files.edit([&](DiskModel& model) {
    ASSERT_EQ(model.unlink(ostrel_test_support::Actor{.client = 1}, client_directory, "unlinked"),
              file_protocol::Ok);
  });
  world.files.open(kLookup);
  EXPECT_EQ(outcome(unlinked.get()), "ok");
  EXPECT_EQ(retries.messages("ostrel_client::operations::unlink"),
            std::vector<std::string>{"unlink: read inconsistency detected (attempt 1), retrying..."});

  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree(), "/w Directory 4096\n");
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

// An absence this client made itself (a removal of its "unlinked" directory not yet committed) stands
// after the server reported the name: the unlink fails without trying again.
TEST(NamespaceRace, AnUnlinkWhileThisClientsRemovalOfTheUnlinkedDirectoryIsPendingFails) {
  NamespaceWorld world;
  seed_unlinked_directory_seen_absent(world, vfs::RequestNonce{1});

  sollan_common::log::LogCapture retries("debug");
  EXPECT_EQ(outcome(world.unlink(kDelegated, "a")), "NoSuchFile");
  EXPECT_EQ(world.requests(kCreateInode), 1u);
  EXPECT_EQ(retries.messages("ostrel_client::operations::unlink"), std::vector<std::string>{});
  EXPECT_EQ(world.found(kDelegated, "a"), "30");
}

TEST(NamespaceRace, ACreateIntoADirectoryUnlinkedMeanwhileFails) {
  NamespaceWorld world;
  world.files.add_directory(kDelegated, "sub", 30);
  world.delegate();
  EXPECT_EQ(world.found(kDelegated, "sub"), "30");
  EXPECT_EQ(outcome(world.unlink(kDelegated, "none")), "NoSuchFile") << "makes the \"unlinked\" directory";

  world.files.hold(kLookup);
  auto create = spawn_on(world.runtime, world.fs.create(id(30), name("x"), params_of(vfs::InodeType::File),
                                                        std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kLookup, 1)) << "the create looks the name up";
  EXPECT_EQ(outcome(run_on(world.runtime, world.fs.unlink(id(kDelegated), name("sub"), std::nullopt))), "ok");
  world.files.open(kLookup);
  EXPECT_EQ(outcome(create.get()), "NoSuchFile");

  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree(), "/w Directory 4096\n");
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

TEST(NamespaceRace, AnUnlinkOfADirectoryThatGainedAnEntryMeanwhileFails) {
  NamespaceWorld world;
  world.files.add_directory(kDelegated, "sub", 30);
  world.files.set_page_size(1);  // listings stay incomplete, so the emptiness check asks the server
  world.delegate();
  EXPECT_EQ(world.found(30, "zz"), "EntryNotFound");
  EXPECT_EQ(outcome(world.unlink(kDelegated, "none")), "NoSuchFile") << "makes the \"unlinked\" directory";

  world.files.hold(kReadDirectory);
  auto unlink = spawn_on(world.runtime, world.fs.unlink(id(kDelegated), name("sub"), std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kReadDirectory, 1)) << "the emptiness check lists the directory";
  EXPECT_EQ(outcome(run_on(world.runtime, world.fs.create(id(30), name("x"), params_of(vfs::InodeType::File),
                                                          std::nullopt))),
            "ok");
  world.files.open(kReadDirectory);
  EXPECT_EQ(outcome(unlink.get()), "DirectoryNotEmpty");

  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree(), "/w Directory 4096\n/w/sub Directory 4096\n/w/sub/x File 0\n");
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

TEST(NamespaceRace, TwoRenamesOfOneNameMoveItOnce) {
  NamespaceWorld world;
  world.files.edit([](DiskModel& model) {
    model.add_file(kDelegated, "a", "aaa", 30);
    model.add_directory(kDelegated, "s1", 31);
    model.add_directory(kDelegated, "s2", 32);
  });
  world.delegate();
  EXPECT_EQ(world.found(kDelegated, "a"), "30");

  // Both wait at the lookup of their new names, after the lookup of the old one.
  world.files.hold(kLookup);
  auto first = spawn_on(world.runtime, world.fs.rename(id(kDelegated), name("a"), id(31), name("x"), std::nullopt));
  auto second = spawn_on(world.runtime, world.fs.rename(id(kDelegated), name("a"), id(32), name("y"), std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kLookup, 2));
  world.files.open(kLookup);
  EXPECT_EQ(sorted({outcome(first.get()), outcome(second.get())}), (std::vector<std::string>{"NoSuchFile", "ok"}));
  EXPECT_EQ(world.metadata(30)->attributes.backpointers.size(), 1u);

  ASSERT_EQ(outcome(world.sync()), "ok");
  const std::string tree = world.tree();
  EXPECT_TRUE(tree == "/w Directory 4096\n/w/s1 Directory 4096\n/w/s1/x File 3\n/w/s2 Directory 4096\n" ||
              tree == "/w Directory 4096\n/w/s1 Directory 4096\n/w/s2 Directory 4096\n/w/s2/y File 3\n")
      << tree;
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrel_client::operations
