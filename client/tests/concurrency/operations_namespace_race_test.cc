// Namespace operations that race on the same names and directories, run on the runtime with the file
// server holding one request kind at a gate, so that one operation waits between its lookup and its locks
// while the other one completes: the loser must notice what changed under it, and after a sync the
// server's namespace must be whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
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
