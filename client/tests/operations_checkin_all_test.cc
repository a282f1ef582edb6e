// The check-in of every delegation (checkinAll, and close) while other calls run beside it, on a server that
// refuses every command outside the committing client's own delegations: a change either reaches the server
// before the delegation goes back or is refused on its own, and the client never fails for it. The
// server's gates hold the check-in at the moment each race needs, so every run meets it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "operations_data_fixture.h"
#include "operations_namespace_fixture.h"
#include "ostrel_test_support/async_probe.h"
#include "ostrel_test_support/eventually.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using delegation::DelegationState;
using err::FileError;
using ostrel_test_support::eventually;
using ostrel_test_support::GuardedTask;
using ostrel_test_support::run;
using ostrel_test_support::run_on;
using sollan_common::debug::debug;

constexpr RequestKind kCheckout = file_protocol::RequestOperation::kCheckoutInodeSubtree;
constexpr RequestKind kCheckin = file_protocol::RequestOperation::kCheckinInodeSubtree;
constexpr RequestKind kCheckinAll = file_protocol::RequestOperation::kCheckinAllDelegations;
constexpr std::uint64_t kFileInode = 30;
constexpr ostrel_test_support::ClientId kThisClient = 1;

// /w (delegated to this client) holds f ("abc") with one more byte written and not yet committed, so that
// the check-in's own sync has a commit that the server can hold.
struct StrictWorld : NamespaceWorld {
  StrictWorld() {
    files.set_strict_delegations(true);
    files.add_file(kDelegated, "f", kFileInode, "abc");
    delegate();
    EXPECT_EQ(found(kDelegated, "f"), std::to_string(kFileInode));
    EXPECT_EQ(outcome(write(3, "d")), "ok");
  }

  std::expected<void, FileError> write(std::uint64_t offset, std::string_view data) {
    return run(fs.write(id(kFileInode), offset, bytes_of(data), std::nullopt));
  }
  std::optional<std::string> server_data() const { return files.file_data(kFileInode); }
  // The index in the server's log of the first request of `kind`; the log's size when there is none.
  std::size_t first(RequestKind kind) const {
    const auto requests = files.log();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].kind == kind) return i;
    }
    return requests.size();
  }
  // A handle that reads f, which an unlink then moves aside into the client's "unlinked" directory; the
  // move is committed.
  handles::FileHandle open_and_unlink() {
    auto opened = run(fs.open_file(id(kFileInode), 4, std::nullopt));
    EXPECT_TRUE(opened);
    EXPECT_EQ(outcome(unlink(kDelegated, "f")), "ok");
    EXPECT_EQ(outcome(sync()), "ok");
    EXPECT_NE(tree("/.client/1/unlinked").find(fmt::format("/.client/1/unlinked/{}_", kFileInode)), std::string::npos);
    return opened ? opened->handle : handles::FileHandle{};
  }
  // A checkin of one, or a release that checks in, that a test leaves running in the background.
  std::optional<GuardedTask<std::expected<void, FileError>>> pending_checkin;
  // The handle that such a release closes.
  handles::FileHandle released{};

  bool removed_from_server() const {
    return !files.attributes(kFileInode) &&
           files.snapshot().tree("/.client/1/unlinked") == "/.client/1/unlinked Directory 4096\n";
  }
  void expect_sound() {
    EXPECT_FALSE(status.first.failure()) << debug(*status.first.failure());
    EXPECT_EQ(outcome(sync()), "ok");
    EXPECT_EQ(files.check_consistency(), std::vector<std::string>{});
  }
};

TEST(CheckinAll, AChangeMadeWhileItsSyncIsInFlightIsRefusedOrMadeOnTheServerAtOnce) {
  struct Case {
    std::string label;
    std::function<std::expected<void, FileError>(StrictWorld&)> change;
    std::string outcome;
    std::string tree;  // of /w once everything is checked in
  };
  const std::vector<Case> cases{
      {"write", [](StrictWorld& world) { return world.write(0, "x"); }, "ReadOnly", "/w Directory 4096\n/w/f File 4\n"},
      {"setattr",
       [](StrictWorld& world) -> std::expected<void, FileError> {
         setattr::AttributeChange change;
         change.size = 1;
         auto changed = run(world.fs.setattr(id(kFileInode), change, {0, 0}));
         if (!changed) return std::unexpected(changed.error());
         return {};
       },
       "ReadOnly", "/w Directory 4096\n/w/f File 4\n"},
      {"unlink", [](StrictWorld& world) { return world.unlink(kDelegated, "f"); }, "ReadOnly",
       "/w Directory 4096\n/w/f File 4\n"},
      {"rename", [](StrictWorld& world) { return world.rename(kDelegated, "f", kDelegated, "g"); }, "ReadOnly",
       "/w Directory 4096\n/w/f File 4\n"},
      // No delegation of this client covers /w any more: the server makes the file while it still holds
      // the delegation for this client.
      {"create",
       [](StrictWorld& world) -> std::expected<void, FileError> {
         auto created = world.create(kDelegated, "n");
         if (!created) return std::unexpected(created.error());
         return {};
       },
       "ok", "/w Directory 4096\n/w/f File 4\n/w/n File 0\n"},
  };
  const auto check_row = [&](const Case& c) {
    StrictWorld world;
    ASSERT_EQ(world.found(kDelegated, "g"), "EntryNotFound");
    ASSERT_EQ(world.found(kDelegated, "n"), "EntryNotFound");
    world.files.hold(kCommit);
    GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
    ASSERT_TRUE(world.files.wait_for_held(kCommit, 1));

    EXPECT_EQ(outcome(c.change(world)), c.outcome);
    world.files.open(kCommit);
    const auto count = all_in.get();
    EXPECT_TRUE(count) << debug(count.error());
    EXPECT_EQ(world.state(kDelegated), std::nullopt);
    world.expect_sound();
    EXPECT_EQ(world.tree(), c.tree);
    EXPECT_EQ(world.server_data(), "abcd");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

// A create under the delegation takes its guard, then waits for an inode id; the check-in's sync goes by
// meanwhile. The server's check-in must wait until the create, queued after that sync, is committed.
TEST(CheckinAll, WaitsForAChangeThatTookItsGuardBeforeTheFence) {
  StrictWorld world;
  // The first commit opens the scheduler's connection, whose handshake grants the client's own directory
  // again: made now, that grant cannot squash the check-in's first pass and make it look a second time.
  ASSERT_EQ(outcome(world.sync()), "ok");
  ASSERT_EQ(outcome(world.write(4, "e")), "ok") << "for the check-in's sync to commit";
  world.files.hold(kReserveInodeIds);
  GuardedTask<std::expected<OstrelFileSystem::CreateResult, FileError>> create(
      world.runtime, world.fs.create(id(kDelegated), name("x"), params_of(vfs::InodeType::File), std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kReserveInodeIds, 1));

  sollan_common::log::LogCapture trace("trace");
  world.files.hold(kCommit);
  GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
  ASSERT_TRUE(world.files.wait_for_held(kCommit, 1)) << "the check-in's sync has chosen what it commits";
  world.files.open(kReserveInodeIds);
  const auto created = create.get();
  ASSERT_TRUE(created) << debug(created.error());
  ASSERT_EQ(world.files.release(kCommit, 1), 1u);

  // The next sync commits the create and gives its guard back; its commit is held until the check-in is
  // seen to wait for that guard, or to have gone to the server without it.
  GuardedTask<std::expected<void, FileError>> commit_create(
      world.runtime, world.fs.scheduler().sync(std::nullopt, transaction::SyncScope::AllChanges));
  const std::string waits = fmt::format("Checkin of inode {} waits for ", debug(id(kDelegated)));
  const bool seen = eventually([&] {
    return std::ranges::any_of(trace.messages("ostrel_client::delegation"),
                               [&](const std::string& message) { return message.starts_with(waits); }) ||
           !world.files.log(kCheckinAll).empty();
  });
  world.files.open(kCommit);
  ASSERT_TRUE(seen) << "the check-in neither waited for the create's guard nor went to the server";
  ASSERT_EQ(commit_create.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome(commit_create.get()), "ok");
  ASSERT_EQ(all_in.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto count = all_in.get();
  ASSERT_TRUE(count) << debug(count.error());
  world.expect_sound();
  EXPECT_EQ(world.tree(), "/w Directory 4096\n/w/f File 5\n/w/x File 0\n");
  const auto requests = world.files.log();
  std::size_t last_commit = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].kind == kCommit) last_commit = i;
  }
  EXPECT_LT(last_commit, world.first(kCheckinAll)) << "the create was committed before the check-in";
}

TEST(CheckinAll, ACheckoutWhileItRunsNeverLeavesADelegationTheServerTookBack) {
  struct Case {
    std::string label;
    std::uint64_t inode;
    // Whether the checkout's delegation is this client's once everything else is checked in.
    bool held_after;
  };
  const std::vector<Case> cases{
      // Taken back from the fence before its guards were in: fenced again, and the write made under it is
      // committed before the server's check-in.
      {"the delegation being checked in", kDelegated, false},
      // Waits until the check-in of everything has ended, and then checks the directory out.
      {"another directory", kShared, true},
  };
  const auto check_row = [&](const Case& c) {
    StrictWorld world;
    world.files.hold(kCommit);
    GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
    ASSERT_TRUE(world.files.wait_for_held(kCommit, 1));

    const std::size_t checkouts = world.requests(kCheckout);
    sollan_common::log::LogCapture trace("trace");
    GuardedTask<std::expected<void, FileError>> checkout(
        world.runtime, world.fs.checkout(id(c.inode), CheckoutForce::Normal, std::nullopt));
    ASSERT_TRUE(eventually([&] {
      return checkout.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
             world.requests(kCheckout) > checkouts ||
             trace.contains(fmt::format("Waiting to create pending delegation for inode {}: iteration 0",
                                        debug(id(c.inode))));
    }));
    if (c.inode == kDelegated) {
      ASSERT_EQ(checkout.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      EXPECT_EQ(outcome(world.write(4, "e")), "ok");
    }
    world.files.open(kCommit);
    const auto count = all_in.get();
    ASSERT_TRUE(count) << debug(count.error());
    EXPECT_EQ(outcome(checkout.get()), "ok");

    EXPECT_EQ(world.state(c.inode), c.held_after ? std::optional(DelegationState::Active) : std::nullopt);
    EXPECT_EQ(world.holder(c.inode), c.held_after ? std::optional(kThisClient) : std::nullopt);
    world.expect_sound();
    EXPECT_EQ(world.server_data(), c.inode == kDelegated ? "abcde" : "abcd");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

// The take-back of the client's own directory comes one round trip after the server took every delegation
// back; a file whose last handle is released in between checks the directory out itself, and is removed.
TEST(CheckinAll, AFileReleasedWhileTheTakeBackIsInFlightIsRemoved) {
  StrictWorld world;
  const handles::FileHandle handle = world.open_and_unlink();
  const std::size_t checkouts = world.requests(kCheckout);
  world.files.hold_answers(kCheckout);
  GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
  ASSERT_TRUE(world.files.wait_for_requests(kCheckout, checkouts + 1)) << "the take-back was sent";
  ASSERT_EQ(world.state(world.client_directory->lock()->value().value), DelegationState::Pending);

  // Run on a context of its own, the release goes as far as it can before the take-back's answer.
  boost::asio::io_context context;
  auto release = ostrel_test_support::start(context, world.fs.release_file(id(kFileInode), handle, std::nullopt));
  ostrel_test_support::drain(context);
  ASSERT_FALSE(release->done) << "the release waits for the take-back: "
                              << (release->value ? outcome(*release->value) : "an exception");
  EXPECT_EQ(world.files.release_answers(kCheckout), 1u);
  ASSERT_TRUE(eventually([&] {
    ostrel_test_support::drain(context);
    return release->done.load();
  }));
  ASSERT_TRUE(release->value);
  EXPECT_EQ(outcome(*release->value), "ok");
  EXPECT_TRUE(all_in.get());
  world.expect_sound();
  EXPECT_TRUE(world.removed_from_server());
}

// When the removal cannot be made at the last release (here the server refuses the client its own
// directory), the release says so, and the next sync makes it.
TEST(CheckinAll, ARemovalThatItsReleaseCouldNotMakeIsMadeByTheNextSync) {
  StrictWorld world;
  const handles::FileHandle handle = world.open_and_unlink();
  world.files.fail_next(kCheckout, file_protocol::InodeDelegationUnavailable, 2);
  ASSERT_TRUE(run_on(world.runtime, world.fs.checkin_all())) << "the take-back fails";
  EXPECT_EQ(outcome(run(world.fs.release_file(id(kFileInode), handle, std::nullopt))), "DelegationConflict");
  EXPECT_FALSE(world.removed_from_server());
  // The handle is gone all the same, and with the last one the inode's open state.
  EXPECT_EQ(outcome(run(world.fs.release_file(id(kFileInode), handle, std::nullopt))), "BadFileHandle");
  EXPECT_FALSE(world.fs.handles().has_open_file_handles(id(kFileInode)));

  EXPECT_EQ(outcome(run_on(world.runtime, world.fs.sync())), "ok");
  EXPECT_TRUE(world.removed_from_server());
  world.expect_sound();
}

// An unlink of an open file that took its directory's guard before the fence, and then finds that it needs
// the client's own directory, which a failed take-back left unheld: its checkout waits for the check-in of
// everything to end, which waits for the unlink's guard. The unlink lets its guard go before it checks out.
TEST(CheckinAll, AnUnlinkThatMustCheckOutTheClientsOwnDirectoryMeanwhileLetsItEnd) {
  StrictWorld world;
  world.files.add_file(kDelegated, "h", 31, "hhh");
  ASSERT_EQ(outcome(world.unlink(kDelegated, "f")), "ok") << "the unlinked directory is made";
  ASSERT_EQ(outcome(world.sync()), "ok");
  const std::uint64_t own = world.client_directory->lock()->value().value;
  world.files.edit([&](ostrel_test_support::DiskModel& model) {
    ASSERT_EQ(model.checkin(kThisClient, own), file_protocol::Ok);
  });
  world.delegations->force_remove_delegation(id(own));
  auto reader = run(world.fs.open_file(id(31), 4, std::nullopt));
  ASSERT_TRUE(reader);
  ASSERT_EQ(outcome(world.create(kDelegated, "n")), "ok") << "a change for the check-in's sync to commit";

  // What the caches hold expires, the listing of /w made before "h" too: the unlink asks the server for
  // "h" once it holds the guard of /w.
  world.clock->advance(std::chrono::seconds(301));
  world.files.hold(kLookup);
  GuardedTask<std::expected<void, FileError>> unlink(world.runtime,
                                                     world.fs.unlink(id(kDelegated), name("h"), std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kLookup, 1)) << "the unlink holds the guard of /w";
  world.files.hold(kCommit);
  GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
  ASSERT_TRUE(world.files.wait_for_held(kCommit, 1));
  world.files.open(kCommit);
  world.files.open(kLookup);

  ASSERT_EQ(all_in.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the check-in ended";
  EXPECT_TRUE(all_in.get());
  ASSERT_EQ(unlink.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the unlink ended";
  EXPECT_EQ(outcome(unlink.get()), "ReadOnly") << "/w went back meanwhile";
  world.expect_sound();
  EXPECT_EQ(world.tree(), "/w Directory 4096\n/w/h File 3\n/w/n File 0\n");
}

// While the server holds the request of the check-in of everything, something makes one of this client's
// delegations its own again: a server grant, or a checkin of one whose own request failed. Whatever the
// server did first, a change under that delegation must not be made until the answer says that it is still
// this client's: committed after the server took it back, it would fail the whole client. A checkin whose
// request failed so resolves once the server took its delegation back with the rest.
TEST(CheckinAll, ADelegationThatComesBackWhileItsRequestIsInFlightStaysFenced) {
  constexpr std::uint64_t kOwnFile = 40;
  constexpr std::uint64_t kUnseen = 41;
  // The delegation that comes back, and an inode beneath it.
  struct CameBack {
    std::uint64_t delegated = 0;
    std::uint64_t inode = 0;
  };
  struct Case {
    std::string label;
    // Before the check-in of everything begins.
    std::function<void(StrictWorld&)> before = [](StrictWorld&) {};
    // While its request is held.
    std::function<CameBack(StrictWorld&)> comes_back;
    // Once it has ended.
    std::function<void(StrictWorld&)> after = [](StrictWorld&) {};
  };
  // The checkin in the background, whose request the server holds, is refused: it waits for the check-in of
  // everything to end.
  const auto fail_pending_checkin = [](StrictWorld& world, std::uint64_t inode) {
    const std::string stays = fmt::format(
        "Checkin of inode {} failed while every delegation is being checked in; it stays with them until "
        "that "
        "check-in ends",
        debug(id(inode)));
    sollan_common::log::LogCapture log("debug");
    world.files.fail_next(kCheckin, file_protocol::PermissionDenied);
    world.files.open(kCheckin);
    EXPECT_TRUE(eventually([&] { return log.contains(stays); })) << "the failure is seen";
    EXPECT_EQ(world.pending_checkin->wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the checkin waits for the check-in of everything";
  };
  const std::vector<Case> cases{
      {.label = "a create that the server answers with the new inode's delegation",
       .before = [](StrictWorld& world) { world.files.set_delegate_created_inodes(true); },
       .comes_back =
           [](StrictWorld& world) {
             auto created = world.create(kDelegated, "n");
             EXPECT_TRUE(created) << debug(created.error());
             const std::uint64_t inode = created ? created->first.value : 0;
             return CameBack{inode, inode};
           }},
      {.label = "a new connection, whose handshake grants the client's own directory again",
       .before =
           [](StrictWorld& world) {
             const std::uint64_t own = world.client_directory->lock()->value().value;
             world.files.add_file(own, "g", kOwnFile, "ggg");
             world.files.add_file(kShared, "u", kUnseen, "u");
           },
       .comes_back =
           [](StrictWorld& world) {
             const std::size_t handshakes = world.files.mount_requests().size();
             world.reconnect();
             EXPECT_TRUE(run(world.fs.getattr(id(kUnseen), std::nullopt))) << "a request opens the new connection";
             EXPECT_EQ(world.files.mount_requests().size(), handshakes + 1);
             return CameBack{world.client_directory->lock()->value().value, kOwnFile};
           }},
      {.label = "a checkin of one whose request fails",
       .before =
           [](StrictWorld& world) {
             world.files.hold(kCheckin);
             world.pending_checkin.emplace(world.runtime, world.fs.checkin(id(kDelegated), std::nullopt));
             EXPECT_TRUE(world.files.wait_for_held(kCheckin, 1)) << "its request is in flight";
           },
       .comes_back =
           [&](StrictWorld& world) {
             fail_pending_checkin(world, kDelegated);
             return CameBack{kDelegated, kFileInode};
           },
       .after =
           [](StrictWorld& world) {
             EXPECT_EQ(outcome(world.pending_checkin->get()), "ok");
             EXPECT_EQ(world.requests(kCheckin), 1u) << "nothing is left to check in";
           }},
      {.label = "the last release of a file that its open checked out, whose checkin's request fails",
       .before =
           [](StrictWorld& world) {
             ASSERT_EQ(outcome(run_on(world.runtime, world.fs.checkin(id(kDelegated), std::nullopt))), "ok");
             auto opened = run(world.fs.open_file(id(kFileInode), handles::WRITE_MASK, std::nullopt));
             ASSERT_TRUE(opened) << debug(opened.error());
             ASSERT_TRUE(opened->needs_checkin);
             ASSERT_EQ(outcome(world.write(4, "e")), "ok");
             world.released = opened->handle;
             world.files.hold(kCheckin);
             world.pending_checkin.emplace(
                 world.runtime, world.fs.release_file(id(kFileInode), world.released, std::nullopt));
             EXPECT_TRUE(world.files.wait_for_held(kCheckin, 1)) << "its checkin's request is in flight";
           },
       .comes_back =
           [&](StrictWorld& world) {
             fail_pending_checkin(world, kFileInode);
             return CameBack{kFileInode, kFileInode};
           },
       .after =
           [](StrictWorld& world) {
             EXPECT_EQ(outcome(world.pending_checkin->get()), "ok");
             EXPECT_EQ(outcome(run(world.fs.release_file(id(kFileInode), world.released, std::nullopt))),
                       "BadFileHandle")
                 << "the inode's open state went with the handle";
             EXPECT_EQ(world.requests(kCheckin), 2u) << "the checkins of /w and of f, which failed";
             EXPECT_EQ(world.server_data(), "abcde");
           }},
  };
  const auto check_row = [&](const Case& c) {
    StrictWorld world;
    ASSERT_NO_FATAL_FAILURE(c.before(world));
    world.files.hold(kCheckinAll);
    world.files.hold(kCheckout);
    GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
    ASSERT_TRUE(world.files.wait_for_held(kCheckinAll, 1));

    const CameBack came_back = c.comes_back(world);
    ASSERT_NE(came_back.inode, 0u);
    EXPECT_EQ(world.state(came_back.delegated), DelegationState::CheckinInProgress);
    EXPECT_EQ(outcome(run(world.fs.write(id(came_back.inode), 0, bytes_of("x"), std::nullopt))), "ReadOnly");

    // The server takes every delegation back; whatever was let through is committed before this client has
    // its own directory again.
    world.files.open(kCheckinAll);
    ASSERT_TRUE(world.files.wait_for_held(kCheckout, 1)) << "the take-back of the client's own directory";
    EXPECT_EQ(outcome(world.sync()), "ok");
    world.files.open(kCheckout);
    const auto count = all_in.get();
    EXPECT_TRUE(count) << debug(count.error());
    if (came_back.delegated != world.client_directory->lock()->value().value) {
      EXPECT_EQ(world.state(came_back.delegated), std::nullopt);
      EXPECT_EQ(world.holder(came_back.delegated), std::nullopt);
    }
    c.after(world);
    world.expect_sound();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

// A checkin of one that the check-in of everything overtakes: both wait for the same guard, or the checkin
// still syncs, and the check-in of everything takes the delegation to the server first. The checkin
// resolves only once the answer is in: when the server took everything back, with nothing of its own to
// send; when it refused, by checking the delegation in itself.
TEST(CheckinAll, ACheckinOfOneThatItOvertakesResolvesOnlyOnceItsDelegationIsReturned) {
  enum class Overtaken { WhileBothWaitForAGuard, WhileTheCheckinSyncs };
  struct Case {
    std::string label;
    Overtaken overtaken;
    bool refused;
    // Of the checkin of /w, at debug level.
    std::vector<std::string> lines;
  };
  const std::string waits = fmt::format("Checkin of inode {} waits for ", debug(id(kDelegated)));
  const std::string made =
      fmt::format("Checkin for inode {} was made by a check-in of every delegation", debug(id(kDelegated)));
  const std::vector<Case> cases{
      {"both wait for a guard, and the server takes everything back",
       Overtaken::WhileBothWaitForAGuard,
       false,
       {}},
      {"both wait for a guard, and the server refuses", Overtaken::WhileBothWaitForAGuard, true, {}},
      {"the checkin syncs, and the server takes everything back",
       Overtaken::WhileTheCheckinSyncs,
       false,
       {made}},
      {"the checkin syncs, and the server refuses", Overtaken::WhileTheCheckinSyncs, true, {}},
  };
  const auto check_row = [&](const Case& c) {
    StrictWorld world;
    sollan_common::log::LogCapture trace("trace");
    const auto waiting = [&] {
      return std::ranges::count_if(trace.messages("ostrel_client::delegation"),
                                   [&](const std::string& message) { return message.starts_with(waits); });
    };
    const bool guarded = c.overtaken == Overtaken::WhileBothWaitForAGuard;
    // The checkin of /w runs on a context of its own, which runs only when the test drains it.
    boost::asio::io_context context;
    std::shared_ptr<ostrel_test_support::Probe<std::expected<void, FileError>>> one;
    if (guarded) {
      // A create under /w holds its guard while it waits for an inode id.
      world.files.hold(kReserveInodeIds);
      GuardedTask<std::expected<OstrelFileSystem::CreateResult, FileError>> create(
          world.runtime,
          world.fs.create(id(kDelegated), name("x"), params_of(vfs::InodeType::File), std::nullopt));
      ASSERT_TRUE(world.files.wait_for_held(kReserveInodeIds, 1));

      one = ostrel_test_support::start(context, world.fs.checkin(id(kDelegated), std::nullopt));
      ASSERT_TRUE(eventually([&] {
        ostrel_test_support::drain(context);
        return waiting() == 1;
      }));
      world.files.hold(kCheckinAll);
      GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
      ASSERT_TRUE(eventually([&] { return waiting() == 2; }));

      // The guard comes back; only the check-in of everything can go on, and it takes /w to the server.
      world.files.open(kReserveInodeIds);
      ASSERT_TRUE(create.get());
      EXPECT_EQ(outcome(world.sync()), "ok");
      ASSERT_TRUE(world.files.wait_for_held(kCheckinAll, 1));
      ostrel_test_support::drain(context);
      ASSERT_FALSE(one->done) << "the checkin waits for the answer: "
                              << (one->value ? outcome(*one->value) : "an exception");

      if (c.refused) world.files.fail_next(kCheckinAll, file_protocol::PermissionDenied);
      world.files.open(kCheckinAll);
      EXPECT_EQ(outcome(all_in.get()), c.refused ? "InsufficientPermissions" : "ok");
    } else {
      // The server holds the checkin's commit, with /w `Removing`; once the commit is made, the checkin goes
      // on only when the test drains its context, so it stays in its sync while the check-in of everything
      // runs from start to end.
      world.files.hold(kCommit);
      one = ostrel_test_support::start(context, world.fs.checkin(id(kDelegated), std::nullopt));
      ASSERT_TRUE(eventually([&] {
        ostrel_test_support::drain(context);
        return world.files.held(kCommit) == 1;
      }));
      ASSERT_EQ(world.state(kDelegated), DelegationState::Removing);
      if (c.refused) world.files.fail_next(kCheckinAll, file_protocol::PermissionDenied);
      GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
      world.files.open(kCommit);
      EXPECT_EQ(outcome(all_in.get()), c.refused ? "InsufficientPermissions" : "ok");
      EXPECT_EQ(world.holder(kDelegated), c.refused ? std::optional(kThisClient) : std::nullopt);
    }

    ASSERT_TRUE(eventually([&] {
      ostrel_test_support::drain(context);
      return one->done.load();
    }));
    ASSERT_TRUE(one->value);
    EXPECT_EQ(outcome(*one->value), "ok");
    EXPECT_EQ(world.requests(kCheckin), c.refused ? 1u : 0u) << "the checkin of /w sends its own request";
    EXPECT_EQ(world.state(kDelegated), std::nullopt);
    EXPECT_EQ(world.holder(kDelegated), std::nullopt);
    EXPECT_EQ(trace.messages("ostrel_client::operations::delegations"), c.lines);
    world.expect_sound();
    EXPECT_EQ(world.tree(),
              guarded ? "/w Directory 4096\n/w/f File 4\n/w/x File 0\n" : "/w Directory 4096\n/w/f File 4\n");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

// A file opened for writing checks its own delegation out, and its release checks it in. When a check-in of
// everything has returned that delegation already, or returns it while the release waits, the release's
// own check-in is done: the release resolves, and its handle is gone.
TEST(CheckinAll, AReleaseCountsTheCheckinOfItsDelegationAsDoneWhenItReturnedIt) {
  const auto check_row = [&](bool during) {
    StrictWorld world;
    ASSERT_EQ(outcome(run_on(world.runtime, world.fs.checkin(id(kDelegated), std::nullopt))), "ok");
    auto opened = run(world.fs.open_file(id(kFileInode), handles::WRITE_MASK, std::nullopt));
    ASSERT_TRUE(opened) << debug(opened.error());
    ASSERT_TRUE(opened->needs_checkin);
    ASSERT_EQ(outcome(world.write(4, "e")), "ok");

    if (during) world.files.hold(kCheckinAll);
    GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
    if (during) {
      ASSERT_TRUE(world.files.wait_for_held(kCheckinAll, 1));
    } else {
      ASSERT_TRUE(all_in.get());
    }
    // On a context of its own: the release goes as far as it can while the check-in's request is held.
    boost::asio::io_context context;
    auto release = ostrel_test_support::start(context, world.fs.release_file(id(kFileInode), opened->handle, std::nullopt));
    ostrel_test_support::drain(context);
    if (during) {
      ASSERT_FALSE(release->done) << "the release waits for the check-in of everything: "
                                  << (release->value ? outcome(*release->value) : "an exception");
      world.files.open(kCheckinAll);
      ASSERT_TRUE(all_in.get());
    }
    ASSERT_TRUE(eventually([&] {
      ostrel_test_support::drain(context);
      return release->done.load();
    }));
    ASSERT_TRUE(release->value);
    EXPECT_EQ(outcome(*release->value), "ok");
    EXPECT_EQ(outcome(run(world.fs.release_file(id(kFileInode), opened->handle, std::nullopt))), "BadFileHandle")
        << "the handle is gone";
    EXPECT_EQ(world.requests(kCheckin), 1u) << "only the checkin of /w";
    EXPECT_EQ(world.state(kFileInode), std::nullopt);
    EXPECT_EQ(world.holder(kFileInode), std::nullopt);
    EXPECT_EQ(world.server_data(), "abcde");
    world.expect_sound();
  };
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "released while the check-in's request is in flight" : "released after the check-in");
    check_row(during);
  }
}

// ---- Owed removals, and the check-in of everything beside releases, checkouts and failures -------------

// f is opened and unlinked; a check-in of everything returns the client's own directory, and the server
// refuses it to the take-back and to f's last release: that release owes f's removal.
void owe_removal(StrictWorld& world) {
  const handles::FileHandle handle = world.open_and_unlink();
  world.files.fail_next(kCheckout, file_protocol::InodeDelegationUnavailable, 2);
  ASSERT_TRUE(run_on(world.runtime, world.fs.checkin_all())) << "the take-back fails";
  ASSERT_EQ(outcome(run(world.fs.release_file(id(kFileInode), handle, std::nullopt))), "DelegationConflict");
  ASSERT_FALSE(world.removed_from_server());
}

// From the `from`th request of the server's log on, in order: the checkouts with their status, the check-ins
// of everything, and the commits that remove f.
std::vector<std::string> removal_steps(const StrictWorld& world, std::size_t from) {
  const auto removes_f = [](const file_protocol::RequestOperation& operation) {
    return std::ranges::any_of(operation.commands(), [](const file_protocol::UnconditionalCommand& command) {
      return command.has_unlinkinode() && command.unlinkinode().inode_location().inode_id() == kFileInode;
    });
  };
  std::vector<std::string> steps;
  const auto requests = world.files.log();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& request = requests[i];
    if (request.kind == kCheckout) {
      steps.push_back(fmt::format("checkout {}", file_protocol::ResponseStatus_Name(request.status)));
    } else if (request.kind == kCheckinAll) {
      steps.emplace_back("checkin all");
    } else if (request.kind == kCommit && removes_f(request.operation)) {
      steps.emplace_back("removal");
    }
  }
  return steps;
}

// A removal that a release owes is made by the check-in of everything: before the server takes the client's
// own directory back, or, when the server refuses it that directory then, once the take-back holds it again.
// Either way it is committed when the check-in resolves, as the program may end then.
TEST(CheckinAll, MakesTheRemovalsThatReleasesOwe) {
  struct Case {
    std::string label;
    std::size_t refusals;  // of the client's own directory to the check-in's first attempt
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases{
      {"before the return", 0, {"checkout Ok", "removal", "checkin all", "checkout Ok"}},
      {"after the take-back",
       1,
       {"checkout InodeDelegationUnavailable", "checkin all", "checkout Ok", "removal"}},
  };
  const auto check_row = [&](const Case& c) {
    StrictWorld world;
    ASSERT_NO_FATAL_FAILURE(owe_removal(world));
    const std::size_t from = world.files.log().size();
    if (c.refusals > 0)
      world.files.fail_next(kCheckout, file_protocol::InodeDelegationUnavailable, c.refusals);
    const auto count = run_on(world.runtime, world.fs.checkin_all());
    ASSERT_TRUE(count) << debug(count.error());
    EXPECT_TRUE(world.removed_from_server()) << "committed before the check-in resolved";
    EXPECT_EQ(removal_steps(world, from), c.steps);
    world.expect_sound();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

// A removal that a sync cannot make either (the server refuses the client its own directory once more) is
// still owed: a later sync makes it.
TEST(CheckinAll, ARemovalThatASyncCouldNotMakeIsOwedStill) {
  StrictWorld world;
  ASSERT_NO_FATAL_FAILURE(owe_removal(world));
  const std::size_t from = world.files.log().size();
  world.files.fail_next(kCheckout, file_protocol::InodeDelegationUnavailable, 1);
  EXPECT_EQ(outcome(run_on(world.runtime, world.fs.sync())), "ok");
  EXPECT_EQ(removal_steps(world, from), std::vector<std::string>{"checkout InodeDelegationUnavailable"});
  EXPECT_FALSE(world.removed_from_server());

  EXPECT_EQ(outcome(run_on(world.runtime, world.fs.sync())), "ok");
  EXPECT_EQ(removal_steps(world, from),
            (std::vector<std::string>{"checkout InodeDelegationUnavailable", "checkout Ok", "removal"}));
  EXPECT_TRUE(world.removed_from_server());
  world.expect_sound();
}

// The last release of f unlinks its entry in the "unlinked" directory, under a guard of the root, whose
// delegation covers that directory while the client's own is not held. f is opened again meanwhile, so the
// entry must move aside once more, under the client's own directory, which the unlink checks out; that
// checkout waits for the end of a check-in of everything that fenced the root in between, and that check-in
// waits for every guard of the root. The release holds none while it checks out, so both end.
TEST(CheckinAll, AReleaseThatMustCheckOutTheClientsOwnDirectoryMeanwhileLetsItEnd) {
  constexpr std::uint64_t kRoot = ostrel_test_support::TestFileServer::kRoot;
  StrictWorld world;
  const handles::FileHandle handle = world.open_and_unlink();
  const std::uint64_t own = world.client_directory->lock()->value().value;
  world.files.edit([&](ostrel_test_support::DiskModel& model) {
    ASSERT_EQ(model.checkin(kThisClient, own), file_protocol::Ok);
  });
  world.delegations->force_remove_delegation(id(own));
  ASSERT_EQ(outcome(run(world.fs.checkout(id(kRoot), CheckoutForce::Normal, std::nullopt))), "ok");

  // What the caches hold expires: the release's unlink asks the server for the entry once it holds its
  // guard of the root.
  world.clock->advance(std::chrono::seconds(301));
  world.files.hold(kLookup);
  GuardedTask<std::expected<void, FileError>> release(
      world.runtime, world.fs.release_file(id(kFileInode), handle, std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kLookup, 1)) << "the release's unlink holds a guard of the root";
  const auto reopened = run(world.fs.open_file(id(kFileInode), 4, std::nullopt));
  ASSERT_TRUE(reopened) << debug(reopened.error());
  GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
  ASSERT_TRUE(eventually([&] { return world.state(kRoot) == DelegationState::Removing; }))
      << "the root is fenced";
  world.files.open(kLookup);

  ASSERT_EQ(all_in.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the check-in ended";
  const auto count = all_in.get();
  EXPECT_TRUE(count) << debug(count.error());
  ASSERT_EQ(release.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the release ended";
  EXPECT_EQ(outcome(release.get()), "ok");
  world.expect_sound();
  EXPECT_EQ(world.holder(kRoot), std::nullopt);
  EXPECT_EQ(world.holder(own), kThisClient);

  // f lives on, moved aside once more, until its new handle goes.
  EXPECT_FALSE(world.removed_from_server());
  EXPECT_EQ(outcome(run(world.fs.release_file(id(kFileInode), reopened->handle, std::nullopt))), "ok");
  EXPECT_EQ(outcome(world.sync()), "ok");
  EXPECT_TRUE(world.removed_from_server());
}

// A checkout whose answer is still on its way when the check-in of everything starts: the check-in fences
// nothing before that answer, and then returns the new delegation with the rest.
TEST(CheckinAll, WaitsForACheckoutInFlightAndReturnsItsDelegationToo) {
  StrictWorld world;
  const std::uint64_t own = world.client_directory->lock()->value().value;
  const std::size_t checkouts = world.requests(kCheckout);
  world.files.hold_answers(kCheckout);
  GuardedTask<std::expected<void, FileError>> checkout(
      world.runtime, world.fs.checkout(id(kShared), CheckoutForce::Normal, std::nullopt));
  ASSERT_TRUE(world.files.wait_for_requests(kCheckout, checkouts + 1)) << "granted, the answer held";
  ASSERT_EQ(world.state(kShared), DelegationState::Pending);

  // Run on a context of its own, the check-in goes as far as it can before the checkout's answer.
  boost::asio::io_context context;
  auto all_in = ostrel_test_support::start(context, world.fs.checkin_all());
  ostrel_test_support::drain(context);
  ASSERT_FALSE(all_in->done);
  EXPECT_EQ(world.state(kDelegated), DelegationState::Active)
      << "nothing is fenced while the checkout is in flight";
  EXPECT_EQ(world.state(kShared), DelegationState::Pending);

  EXPECT_EQ(world.files.release_answers(kCheckout), 1u);
  ASSERT_TRUE(eventually([&] {
    ostrel_test_support::drain(context);
    return all_in->done.load();
  }));
  ASSERT_TRUE(all_in->value) << "an exception";
  EXPECT_TRUE(*all_in->value) << debug(all_in->value->error());
  EXPECT_EQ(outcome(checkout.get()), "ok");

  // Only the take-back's delegation is left, on the server and here.
  EXPECT_EQ(world.files.delegations(),
            (std::map<ostrel_test_support::InodeId, ostrel_test_support::ClientId>{{own, kThisClient}}));
  EXPECT_EQ(world.delegations->snapshot_delegations(),
            (std::vector<std::pair<sollan_common::types::InodeIdV1, DelegationState>>{
                {id(own), DelegationState::Active}}));
  world.expect_sound();
  EXPECT_EQ(world.server_data(), "abcd");
}

// The request of a check-in of everything fails after a second pass, which a checkout that took a fenced
// delegation back made necessary: every delegation is this client's again, usable, and checkouts are no
// longer held back. (A failed sync would end the check-in the same way, but every failed sync has failed the
// whole file system first, so that nothing is usable after it.)
TEST(CheckinAll, AFailedRequestAfterASecondPassGivesEveryDelegationBack) {
  StrictWorld world;
  const std::uint64_t own = world.client_directory->lock()->value().value;
  world.files.hold(kCommit);
  GuardedTask<std::expected<std::uint32_t, FileError>> all_in(world.runtime, world.fs.checkin_all());
  ASSERT_TRUE(world.files.wait_for_held(kCommit, 1)) << "the first pass syncs";
  EXPECT_EQ(outcome(run(world.fs.checkout(id(kDelegated), CheckoutForce::Normal, std::nullopt))), "ok");
  EXPECT_EQ(outcome(world.write(4, "e")), "ok") << "for the second pass to commit";
  world.files.fail_next(kCheckinAll, file_protocol::ServerError, 1);
  world.files.open(kCommit);

  ASSERT_EQ(all_in.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome(all_in.get()), "ServerError(\"Server error: SERVER_ERROR\")");
  EXPECT_EQ(world.requests(kCheckinAll), 1u);
  EXPECT_EQ(world.server_data(), "abcde") << "committed by the second pass";

  EXPECT_THAT(world.delegations->snapshot_delegations(),
              ::testing::UnorderedElementsAre(::testing::Pair(id(own), DelegationState::Active),
                                              ::testing::Pair(id(kDelegated), DelegationState::Active)));
  EXPECT_EQ(outcome(world.write(5, "f")), "ok");
  EXPECT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.server_data(), "abcdef");

  GuardedTask<std::expected<void, FileError>> checkout(
      world.runtime, world.fs.checkout(id(kShared), CheckoutForce::Normal, std::nullopt));
  ASSERT_EQ(checkout.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "not held back";
  EXPECT_EQ(outcome(checkout.get()), "ok");
  EXPECT_EQ(world.state(kShared), DelegationState::Active);
  EXPECT_EQ(world.holder(kShared), kThisClient);
  world.expect_sound();

  // The failed check-in has ended: the next one may begin, and returns them all.
  GuardedTask<std::expected<std::uint32_t, FileError>> again(world.runtime, world.fs.checkin_all());
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the next check-in began";
  const auto count = again.get();
  EXPECT_TRUE(count) << debug(count.error());
  EXPECT_EQ(world.files.delegations(),
            (std::map<ostrel_test_support::InodeId, ostrel_test_support::ClientId>{{own, kThisClient}}));
}

}  // namespace
}  // namespace ostrel_client::operations
