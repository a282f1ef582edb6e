// Create against the in-memory file server: the attributes of the new inode, the local way under a
// delegation (nothing sent until a sync) and the server's way elsewhere, existing names, names refused
// before anything is asked, a refused server create that must not leave the name looking absent, and the
// ids the pool hands out.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "operations_namespace_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ostrel_test_support::run;
using sollan_common::debug::debug;
using Kind = err::FileError::Kind;

// Id of the directory "g" made by the first test; its mode 02775 carries the set-group-id bit
// 02000.
constexpr std::uint64_t kSetGroupIdDirectory = 40;

// Each row creates one inode through fs.create and checks the attributes it returns before any
// sync. Under "g", a directory takes the parent's gid 50 and gains 02000 (0755 becomes 02755),
// while a plain file keeps the requested gid 10 and its mode. The final sync then checks that the
// server holds every row.
TEST(Create, TheNewInodeTakesItsAttributesFromTheParametersAndTheParent) {
  NamespaceWorld world;
  // Seeded on the server before the delegation, so the parent already exists when the creates run
  // locally.
  world.files.add_directory(kDelegated, "g", kSetGroupIdDirectory);
  world.files.edit([](ostrel_test_support::DiskModel& model) {
    model.unchecked(kSetGroupIdDirectory)->attributes.set_mode(02775);
    model.unchecked(kSetGroupIdDirectory)->attributes.set_gid(50);
  });
  world.delegate();

  // want_size is 4096 for a directory and the target's length for a symbolic link ("abc" gives 3);
  // want_nlink is 2 for a directory and 1 otherwise.
  struct Case {
    std::string label;
    std::uint64_t parent;
    vfs::InodeType type;
    std::uint16_t mode;
    std::optional<std::string> target;
    std::uint16_t want_mode;
    std::uint16_t want_gid;
    std::uint64_t want_size;
    std::uint32_t want_nlink;
  };
  const std::vector<Case> cases{
      {"dir under set-group-id parent", kSetGroupIdDirectory, vfs::InodeType::Directory, 0755, {}, 02755, 50, 4096, 2},
      {"file under set-group-id parent", kSetGroupIdDirectory, vfs::InodeType::File, 0644, {}, 0644, 10, 0, 1},
      {"directory", kDelegated, vfs::InodeType::Directory, 0755, {}, 0755, 10, 4096, 2},
      {"symbolic link", kDelegated, vfs::InodeType::Symlink, 0777, "abc", 0777, 10, 3, 1},
      {"fifo", kDelegated, vfs::InodeType::Fifo, 0600, {}, 0600, 10, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vfs::CreateInodeParams params = params_of(c.type, c.mode);
    // The gid 10 in the parameters differs from g's 50, so each row shows which of the two the new
    // inode took.
    params.gid = 10;
    params.symlink_target = c.target;
    // The label doubles as the entry name, which is why the labels reappear as paths in the tree
    // below.
    auto created = run(world.fs.create(id(c.parent), name(c.label), params, std::nullopt));
    EXPECT_TRUE(created) << debug(created.error());
    if (!created) continue;
    const vfs::InodeAttributes& attributes = created->second;
    EXPECT_EQ(attributes.inode_id, created->first);
    EXPECT_EQ(attributes.mode, c.want_mode);
    EXPECT_EQ(attributes.gid, c.want_gid);
    EXPECT_EQ(attributes.size, c.want_size);
    EXPECT_EQ(attributes.nlink, c.want_nlink);
    // Exactly one backpointer: the label's name under the row's parent.
    EXPECT_EQ(attributes.backpointers, (std::vector<vfs::InodeBackpointer>{{name(c.label), id(c.parent)}}));
  }
  // The creates so far were local under the delegation; this sync commits them so the server's
  // tree can be compared.
  ASSERT_EQ(outcome(world.sync()), "ok");
  // Paths come sorted, with g from the setup; the link shows its size 3 and its target.
  EXPECT_EQ(world.tree(),
            "/w Directory 4096\n"
            "/w/directory Directory 4096\n"
            "/w/fifo Fifo 0\n"
            "/w/g Directory 4096\n"
            "/w/g/dir under set-group-id parent Directory 4096\n"
            "/w/g/file under set-group-id parent File 0\n"
            "/w/symbolic link Symlink 3 -> abc\n");
  // An empty list means the server model found nothing inconsistent after the commit.
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

TEST(Create, UnderADelegationTheCreateIsLocalUntilASyncCommitsIt) {
  NamespaceWorld world;
  world.delegate();
  auto created = world.create(kDelegated, "x");
  ASSERT_TRUE(created) << debug(created.error());
  const std::uint64_t inode = created->first.value;
  // Under the delegation the create asks the server nothing: neither a create nor a commit goes
  // out.
  EXPECT_EQ(world.requests(kCreateInode), 0u);
  EXPECT_EQ(world.requests(kCommit), 0u);
  // The new entry and the new inode's metadata are both dirty and the inode is not yet known to
  // the server, yet a lookup already finds it by its id.
  EXPECT_TRUE(world.entry_dirty(kDelegated, "x"));
  ASSERT_TRUE(world.metadata(inode));
  EXPECT_TRUE(world.metadata(inode)->validity.is_dirty());
  EXPECT_FALSE(world.metadata(inode)->known_to_server);
  EXPECT_EQ(world.found(kDelegated, "x"), std::to_string(inode));

  // The sync sends exactly one commit, after which the entry is clean and the inode known to the
  // server.
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.requests(kCommit), 1u);
  EXPECT_EQ(world.tree(), "/w Directory 4096\n/w/x File 0\n");
  EXPECT_FALSE(world.entry_dirty(kDelegated, "x"));
  EXPECT_TRUE(world.metadata(inode)->known_to_server);
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

// A lookup that the server answered "absent" before the name was made here, whose answer arrives only
// after the create was committed, must not hide the created entry.
TEST(Create, AnAbsenceAnsweredBeforeTheCreateButArrivingAfterItsCommitDoesNotHideTheName) {
  NamespaceWorld world;
  world.delegate();
  // The server receives lookups but keeps each answer back until release_answers.
  world.files.hold_answers(kLookup);
  auto late_lookup = ostrel_test_support::spawn_on(
      world.runtime, world.fs.lookup_inode(id(kDelegated), name("n"), std::nullopt));
  // Waits until the server has received the lookup, so the create cannot come before it.
  ASSERT_TRUE(world.files.wait_for_requests(kLookup, 1));
  // Each step is a second apart on the test clock, so the lookup, the create and its commit have
  // distinct times.
  world.clock->advance(1s);
  auto created = world.create(kDelegated, "n");
  ASSERT_TRUE(created) << debug(created.error());
  const std::string made = std::to_string(created->first.value);
  ASSERT_EQ(outcome(world.sync()), "ok");
  world.clock->advance(1s);

  // Exactly one held answer, the late absence, is let through to the waiting lookup.
  ASSERT_EQ(world.files.release_answers(kLookup), 1u);
  auto answered = late_lookup.get();
  ASSERT_TRUE(answered) << debug(answered.error());
  // The late lookup must report the committed inode, the cache must still find it, and a second
  // create of the name must fail.
  ASSERT_TRUE(answered->as_found()) << "the late absence hid the committed entry";
  EXPECT_EQ(std::to_string(answered->unwrap_attributes().key().value), made);
  EXPECT_EQ(world.found(kDelegated, "n"), made);
  EXPECT_EQ(outcome(world.create(kDelegated, "n")), "FileExists");
}

TEST(Create, AnExistingNameFailsAndItsUnusedIdLeavesTheCache) {
  NamespaceWorld world;
  // The server already holds "a" as inode 30 when the delegation starts.
  world.files.add_file(kDelegated, "a", 30, "aaa");
  world.delegate();
  EXPECT_EQ(outcome(world.create(kDelegated, "a")), "FileExists");
  // The next create takes the id after the one the failed create drew, since ids of one
  // reservation are consecutive: if "b" gets 1001, the failed create had 1000.
  auto next = world.create(kDelegated, "b");
  ASSERT_TRUE(next) << debug(next.error());
  const std::uint64_t unused = next->first.value - 1;
  const auto counts = world.cache.inode_cache().entry_counts(id(unused));
  // That unused id is either absent from the inode cache or present with no value and evictable.
  EXPECT_TRUE(!counts || (!counts->has_value && counts->evictable)) << "the id of the failed create";
  // Both creates were local, so no create request reached the server.
  EXPECT_EQ(world.requests(kCreateInode), 0u);
  // A name made locally is just as taken.
  EXPECT_EQ(outcome(world.create(kDelegated, "b", vfs::InodeType::Directory)), "FileExists");
}

TEST(Create, WithoutADelegationTheServerCreatesAtOnce) {
  NamespaceWorld world;
  // kShared is not delegated, so the create goes to the server at once.
  auto created = world.create(kShared, "x", vfs::InodeType::Directory);
  ASSERT_TRUE(created) << debug(created.error());
  EXPECT_EQ(world.requests(kCreateInode), 1u);
  EXPECT_EQ(world.tree("/d"), "/d Directory 4096\n/d/x Directory 4096\n");
  // Nothing is left dirty, since the server itself made the entry and the inode.
  EXPECT_FALSE(world.entry_dirty(kShared, "x"));
  EXPECT_FALSE(world.metadata(created->first.value)->validity.is_dirty());

  EXPECT_EQ(outcome(world.create(kShared, "x")), "FileExists");
  EXPECT_EQ(world.requests(kCreateInode), 1u) << "the cached entry answers";
  EXPECT_EQ(world.found(kShared, "x"), std::to_string(created->first.value));
}

TEST(Create, AServerRefusalLeavesNoCachedAbsenceOfTheName) {
  NamespaceWorld world;
  world.files.add_file(kShared, "a", 30, "aaa");
  // Without a delegation the create asks the server, which refuses it with FileExists.
  EXPECT_EQ(outcome(world.create(kShared, "a")), "FileExists");
  EXPECT_EQ(world.requests(kCreateInode), 1u);
  // A later lookup must go to the server and find inode 30 rather than answer from a cached
  // absence of "a".
  EXPECT_EQ(world.found(kShared, "a"), "30") << "the lookup asks the server instead of the cached absence";
}

TEST(Create, TheCallerNeedsWritePermissionOnTheParent) {
  NamespaceWorld world;
  world.delegate();
  // Uid and gid 1000, which the test expects to lack write permission on both parents.
  const sollan_common::types::UnixUserV1 stranger{1000, 1000};
  EXPECT_EQ(outcome(world.create(kDelegated, "x", vfs::InodeType::File, stranger)), "InsufficientPermissions");
  EXPECT_EQ(outcome(world.create(kShared, "x", vfs::InodeType::File, stranger)), "InsufficientPermissions");
  // The permission check comes before both the create request and the id reservation.
  EXPECT_EQ(world.requests(kCreateInode), 0u);
  EXPECT_EQ(world.requests(kReserveInodeIds), 0u);
}

TEST(Create, BadNamesAreRefusedBeforeAnythingIsAsked) {
  NamespaceWorld world;
  world.delegate();
  // Comparing the server log's size before and after shows that no bad name reached the server.
  const std::size_t before = world.files.log().size();
  // The NUL name is built with an explicit length of 3, since a plain literal would end at the
  // NUL; the last name is 256 bytes of 'n'.
  const std::vector<std::string> bad_names{"", ".", "..", "a/b", std::string("a\0b", 3), std::string(256, 'n')};
  for (const std::string& bad : bad_names) {
    SCOPED_TRACE(debug(bad));
    EXPECT_EQ(outcome(world.create(kDelegated, bad)), "InvalidArguments");
    EXPECT_EQ(outcome(world.unlink(kDelegated, bad)), "InvalidArguments");
    // Each bad name is tried as rename source and as rename target, the other side being the valid
    // "ok".
    EXPECT_EQ(outcome(world.rename(kDelegated, bad, kDelegated, "ok")), "InvalidArguments");
    EXPECT_EQ(outcome(world.rename(kDelegated, "ok", kDelegated, bad)), "InvalidArguments");
  }
  EXPECT_EQ(world.files.log().size(), before);
}

TEST(Create, CreatesTakeConsecutiveIdsOfOneReservation) {
  NamespaceWorld world;
  world.delegate();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 12; ++i) {
    auto created = world.create(kDelegated, "f" + std::to_string(i));
    ASSERT_TRUE(created) << debug(created.error());
    ids.push_back(created->first.value);
  }
  // Twelve creates draw from a single reservation.
  EXPECT_EQ(world.requests(kReserveInodeIds), 1u);
  // Ids follow one another: if the first is 100, the twelfth is 111.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
}

// A server that reserves the ids of inodes it already has, which no sound server does.
void reserve_from(ostrel_test_support::TestFileServer& files, std::uint64_t first) {
  // Only reservation answers are rewritten: each is parsed, given the start id first and
  // serialised back, while answers of other kinds pass unchanged.
  files.rewrite_answers([first](ostrel_test_support::TestFileServer::RequestKind kind,
                                ostrel_test_support::FrameMessage& answer) {
    if (kind != kReserveInodeIds) return;
    file_protocol::ResponseOperation response;
    // An ASSERT inside the lambda fails the test and returns from the lambda alone, leaving that
    // answer as it was.
    ASSERT_TRUE(response.ParseFromString(answer.protobuf));
    response.mutable_reserveinodeidsresponse()->set_start_inode_id(first);
    answer.protobuf = response.SerializeAsString();
  });
}

TEST(Create, AReservedIdThatTheClientKnowsFailsTheCreateAndLeavesThatInodeAlone) {
  struct Case {
    std::string label;
    std::uint64_t parent;
    std::uint64_t first_reserved;
  };
  const std::vector<Case> cases{
      {"local way, the root's id", kDelegated, 1},
      {"local way, the parent's id", kDelegated, kDelegated},
      {"server way, the root's id", kShared, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh world for each row, so one row's rewritten reservations cannot reach the next.
    NamespaceWorld world;
    world.delegate();
    // The getattr puts the inode whose id will be reserved into the client's cache, so the client
    // knows that id.
    EXPECT_TRUE(run(world.fs.getattr(id(c.first_reserved), std::nullopt)));
    const std::optional<cache::InodeMetadata> before = world.metadata(c.first_reserved);
    EXPECT_TRUE(before);
    if (!before) continue;
    // From here on, the server's reservations start at the cached inode's id.
    reserve_from(world.files, c.first_reserved);
    // The message gives the id in hex, so the root's id 1 shows as InodeId(0x1).
    EXPECT_EQ(outcome(world.create(c.parent, "x")), "ServerError(\"Reserved inode id InodeId(0x" +
                                                        fmt::format("{:x}", c.first_reserved) +
                                                        ") for a new inode is already in use\")");
    const std::optional<cache::InodeMetadata> after = world.metadata(c.first_reserved);
    EXPECT_TRUE(after);
    if (after) {
      // Comparing debug strings shows that the failed create left the known inode's cached
      // attributes untouched.
      EXPECT_EQ(debug(after->attributes), debug(before->attributes));
    }
    // Even on the server way, the clash is found before any create request goes out.
    EXPECT_EQ(world.requests(kCreateInode), 0u);
    // The failed create leaves no entry named "x".
    EXPECT_EQ(world.found(c.parent, "x"), "EntryNotFound");
  }
}

}  // namespace
}  // namespace ostrel_client::operations
