// Checkout and checkin of delegations against the in-memory file server, one call at a time: what each
// sends, the local states it leaves, its errors; and the check-in of every delegation (with its sync).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "operations_fixture.h"
#include "operations_fs_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using delegation::DelegationState;
using err::FileError;
using ostrel_test_support::run;
using ostrel_test_support::run_on;
using sollan_common::debug::debug;
using sollan_common::log::LogCapture;
using transaction::FileSystemTransaction;

// Uid 1000 and gid 100, sent with every checkout and checkin made through DelegationWorld.
const sollan_common::types::UnixUserV1 kCaller{1000, 100};
constexpr RequestKind kCheckout = file_protocol::RequestOperation::kCheckoutInodeSubtree;
constexpr RequestKind kCheckin = file_protocol::RequestOperation::kCheckinInodeSubtree;
constexpr RequestKind kCheckinAll = file_protocol::RequestOperation::kCheckinAllDelegations;
// Client ids as the server model knows them: this world's client is 1, and 2 is used for another
// client that tests make hold delegations by editing the model directly.
constexpr ostrel_test_support::ClientId kThisClient = 1;
constexpr ostrel_test_support::ClientId kOtherClient = 2;

// Adds the directories "d" (10) and "e" (11) under the root, the subtrees that the tests check out
// and in.
struct DelegationWorld : FileSystemWorld {
  DelegationWorld() {
    files.add_directory(1, "d", 10);
    files.add_directory(1, "e", 11);
  }
  std::expected<void, FileError> checkout(std::uint64_t inode, CheckoutForce force = CheckoutForce::Normal) {
    return run(fs.checkout(id(inode), force, kCaller));
  }
  // A checkin syncs, which the scheduler's runtime answers.
  std::expected<void, FileError> checkin(std::uint64_t inode) {
    return run_on(runtime, fs.checkin(id(inode), kCaller));
  }
  // Besides the checked-out ones, the handshake grants the client's own directory.
  std::size_t held_by_this_client() const {
    // Counted from the server's map rather than the client's table; checkin_all's returned count
    // is compared with it.
    return static_cast<std::size_t>(
        std::ranges::count(files.delegations() | std::views::values, kThisClient));
  }
  // The client's own directory, as the handshake named it.
  std::uint64_t own_directory() const { return client_directory->lock()->value().value; }
};

TEST(Checkout, SendsOneRequestAndLaterCheckoutsNone) {
  DelegationWorld world;
  // The first checkout makes the delegation Active locally and makes this client its holder on the
  // server.
  ASSERT_TRUE(world.checkout(10));
  EXPECT_EQ(world.state(10), DelegationState::Active);
  EXPECT_EQ(world.holder(10), kThisClient);
  ASSERT_EQ(world.requests(kCheckout), 1u);
  // The one request carries no force flag and does carry the caller's uid.
  const auto request = world.files.log(kCheckout)[0];
  EXPECT_FALSE(request.operation.checkoutinodesubtree().force());
  ASSERT_TRUE(request.caller);
  EXPECT_EQ(request.caller->uid, 1000u) << "the caller goes with the request";

  ASSERT_TRUE(world.checkout(10));
  EXPECT_EQ(world.requests(kCheckout), 1u) << "an Active delegation needs no request";
}

TEST(Checkout, AFailedRequestLeavesNoDelegationAndForceIsPassedOn) {
  DelegationWorld world;
  // Another client holds 10 in the server model, so this client's normal checkout must conflict.
  world.files.edit([](ostrel_test_support::DiskModel& model) {
    ASSERT_EQ(model.checkout(kOtherClient, 10, false), file_protocol::Ok);
  });
  EXPECT_EQ(world.checkout(10), std::unexpected(FileError(FileError::Kind::DelegationConflict)));
  // The refused checkout leaves no local state for 10.
  EXPECT_EQ(world.state(10), std::nullopt);

  // A forced checkout takes 10 from the other client, and the second logged request carries the
  // force flag.
  ASSERT_TRUE(world.checkout(10, CheckoutForce::Force));
  EXPECT_EQ(world.state(10), DelegationState::Active);
  EXPECT_EQ(world.holder(10), kThisClient);
  ASSERT_EQ(world.requests(kCheckout), 2u);
  EXPECT_TRUE(world.files.log(kCheckout)[1].operation.checkoutinodesubtree().force());

  // An inode the server lacks gives NoSuchFile and, again, no local state.
  EXPECT_EQ(world.checkout(404), std::unexpected(FileError(FileError::Kind::NoSuchFile)));
  EXPECT_EQ(world.state(404), std::nullopt);
}

TEST(Checkin, GivesTheDelegationBackAndForgetsIt) {
  DelegationWorld world;
  ASSERT_TRUE(world.checkout(10));
  // The checkin sends one request for 10; afterwards both the local state and the server's holder
  // are gone.
  ASSERT_TRUE(world.checkin(10));
  EXPECT_EQ(world.state(10), std::nullopt);
  EXPECT_EQ(world.holder(10), std::nullopt);
  ASSERT_EQ(world.requests(kCheckin), 1u);
  EXPECT_EQ(world.files.log(kCheckin)[0].operation.checkininodesubtree().inode_id(), 10u);

  // Both refusals come from the local table alone, since the request count stays at one.
  EXPECT_EQ(world.checkin(10), std::unexpected(FileError(FileError::Kind::DelegationConflict)))
      << "checked in already";
  EXPECT_EQ(world.checkin(11), std::unexpected(FileError(FileError::Kind::DelegationConflict)))
      << "never checked out";
  EXPECT_EQ(world.requests(kCheckin), 1u);
}

TEST(Checkin, AFailedSyncLeavesTheDelegationRemovingUntilACheckoutTakesItBack) {
  DelegationWorld world;
  ASSERT_TRUE(world.checkout(10));
  // Marking the status failed makes the checkin's sync fail before any checkin request is sent.
  world.status.first.mark_failed("commit refused");
  LogCapture log;

  const auto failed = world.checkin(10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), world.status.first.failure());
  // The delegation stays Removing, and the log names it by its hex id 0xa.
  EXPECT_EQ(world.state(10), DelegationState::Removing);
  EXPECT_EQ(world.requests(kCheckin), 0u);
  EXPECT_TRUE(
      log.contains(fmt::format("Failed to sync inode InodeId(0xa) upon checkin: {}", debug(failed.error()))))
      << ::testing::PrintToString(log.messages());
  // A Removing delegation refuses a second checkin.
  EXPECT_EQ(world.checkin(10), std::unexpected(FileError(FileError::Kind::DelegationConflict)));

  // A checkout brings it back to Active without a request: the only checkout request is the first
  // one.
  ASSERT_TRUE(world.checkout(10));
  EXPECT_EQ(world.state(10), DelegationState::Active);
  EXPECT_EQ(world.requests(kCheckout), 1u) << "the squashed checkin kept the delegation";
}

TEST(Checkin, AFailedRequestMakesTheDelegationActiveAgain) {
  DelegationWorld world;
  ASSERT_TRUE(world.checkout(10));
  // The server refuses the next checkin request with InodeDelegationUnavailable, which the client
  // reports as DelegationConflict.
  world.files.fail_next(kCheckin, file_protocol::InodeDelegationUnavailable);
  EXPECT_EQ(world.checkin(10), std::unexpected(FileError(FileError::Kind::DelegationConflict)));
  EXPECT_EQ(world.state(10), DelegationState::Active);
  EXPECT_TRUE(world.delegations->try_get_delegation_guard(id(10))) << "usable again";

  ASSERT_TRUE(world.checkin(10)) << "and a later checkin tries anew";
  EXPECT_EQ(world.state(10), std::nullopt);
  EXPECT_EQ(world.requests(kCheckin), 2u);
}

// A checkin waits for the changes made under its delegation: a rename inside the subtree is namespace work
// that its narrowed sync must still find, queue and commit, together with an attribute change of the file.
TEST(Checkin, CommitsARenameAndAnAttributeChangeMadeUnderTheDelegationFirst) {
  DelegationWorld world;
  world.files.add_file(10, "a", 20, "hello");
  ASSERT_TRUE(world.checkout(10));

  // Renaming inside 10 and changing the file's mode as uid 0 both stay local under the delegation.
  ASSERT_TRUE(run(world.fs.rename(id(10), name("a"), id(10), name("b"), std::nullopt)));
  setattr::AttributeChange change;
  change.mode = 0600;
  ASSERT_TRUE(run(world.fs.setattr(id(20), change, sollan_common::types::UnixUserV1{0, 0})));
  ASSERT_EQ(world.requests(ostrel_test_support::TestFileServer::kCommit), 0u) << "nothing is sent before a sync";

  // Should the checkin never end, it is cancelled before the world it waits in is torn down.
  ostrel_test_support::GuardedTask checkin(world.runtime, world.fs.checkin(id(10), kCaller));
  // The wait is bounded at ten seconds, so a checkin stuck waiting fails the test instead of
  // hanging it.
  ASSERT_EQ(checkin.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the checkin never ended";
  const auto checked_in = checkin.get();
  ASSERT_TRUE(checked_in) << debug(checked_in.error());

  EXPECT_EQ(world.holder(10), std::nullopt);
  const auto model = world.files.snapshot();
  // On the server, "b" names inode 20 and "a" is gone, so the rename was committed.
  EXPECT_EQ(model.lookup(10, "b", std::nullopt), 20u);
  EXPECT_FALSE(model.lookup(10, "a", std::nullopt));
  const auto attributes = world.files.attributes(20);
  ASSERT_TRUE(attributes);
  // Masking with 07777 drops the file-type bits and compares the permission bits alone.
  EXPECT_EQ(attributes->mode() & 07777, 0600u);
  EXPECT_FALSE(world.status.first.is_failed());
  EXPECT_TRUE(world.files.check_consistency().empty());
}

// A change that took its guard before a checkin began, and was queued only after the checkin's own sync
// had chosen what to commit: the checkin waits for that guard, and the change is committed for it at once,
// not by the next interval sync (an hour away here). For a checkin of one and for the check-in of every
// delegation.
TEST(Checkin, AChangeQueuedAfterTheCheckinsSyncIsCommittedAtOnce) {
  struct Case {
    const char* name;
    // Each coroutine returns "ok" or the error's debug string, so both rows are checked the same
    // way.
    std::function<boost::asio::awaitable<std::string>(DelegationWorld&)> checkin;
  };
  const std::vector<Case> cases = {
      {"a checkin of the directory",
       [](DelegationWorld& w) -> boost::asio::awaitable<std::string> {
         const auto checked_in = co_await w.fs.checkin(id(10), kCaller);
         co_return checked_in ? std::string("ok") : debug(checked_in.error());
       }},
      {"the check-in of every delegation",
       [](DelegationWorld& w) -> boost::asio::awaitable<std::string> {
         const auto checked_in = co_await w.fs.checkin_all();
         co_return checked_in ? std::string("ok") : debug(checked_in.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelegationWorld world;
    ASSERT_TRUE(world.checkout(10));
    ASSERT_TRUE(world.checkout(11));
    // Builds a setxattr change of the directory, attaches the delegation guard as its sync guard
    // and queues it with the scheduler.
    const auto queue_change = [&](std::uint64_t inode, delegation::DelegationGuard guard) {
      FileSystemTransaction change(world.fs.get_next_request_nonce(),
                                   setxattr_of(inode, "user.a", "1", vfs::InodeType::Directory));
      change.add_sync_guard(std::move(guard));
      world.fs.scheduler().queue_transaction(std::move(change), std::nullopt);
    };
    // A change under /e, for the checkin's sync to commit: once its commit waits at the server, that sync
    // has chosen what it commits.
    auto other = world.delegations->try_get_delegation_guard(id(11));
    ASSERT_TRUE(other);
    queue_change(11, std::move(*other));
    // Taken before the checkin starts, and kept in the variable until its change is queued.
    auto late = world.delegations->try_get_delegation_guard(id(10));
    ASSERT_TRUE(late);
    // The server keeps commits unanswered until open, so the sync's first commit can be caught in
    // flight.
    world.files.hold(kCommit);
    ostrel_test_support::GuardedTask checkin(world.runtime, c.checkin(world));
    // Once a commit is held, the checkin's sync has chosen its changes; the change under 10 is
    // queued only after that point.
    ASSERT_TRUE(world.files.wait_for_held(kCommit, 1));
    queue_change(10, std::move(*late));
    // Releasing the commits lets the checkin's sync finish; the checkin must then commit the late
    // change itself.
    world.files.open(kCommit);

    ASSERT_EQ(checkin.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the checkin waited for the interval sync";
    EXPECT_EQ(checkin.get(), "ok");
    // Two commits: the change under /e and then the late change, both before the checkin ended.
    EXPECT_EQ(world.files.log(kCommit).size(), 2u);
    EXPECT_FALSE(world.status.first.is_failed());
  }
}

TEST(CheckinAll, SyncsFirstThenForgetsEveryLocalDelegationButTakesTheClientsOwnDirectoryBack) {
  DelegationWorld world;
  ASSERT_TRUE(world.checkout(10));
  ASSERT_TRUE(world.checkout(11));
  // A change made under the delegation, still pending: it must be committed while the delegation is held.
  auto guard = world.delegations->try_get_delegation_guard(id(10));
  ASSERT_TRUE(guard);
  FileSystemTransaction change(world.fs.get_next_request_nonce(),
                               setxattr_of(10, "user.a", "1", vfs::InodeType::Directory));
  change.add_sync_guard(std::move(*guard));
  world.fs.scheduler().queue_transaction(std::move(change), std::nullopt);
  // Counted before checkin_all, from the server's map: at least 10 and 11, besides the client's
  // own directory.
  const std::size_t held = world.held_by_this_client();
  ASSERT_GE(held, 2u);

  // checkin_all syncs on the runtime and returns how many delegations it checked in, which must
  // equal the count the server showed for this client.
  const auto count = run_on(world.runtime, world.fs.checkin_all());
  ASSERT_TRUE(count) << debug(count.error());
  EXPECT_EQ(*count, held);
  const std::uint64_t own = world.own_directory();
  using Delegations = std::vector<std::pair<sollan_common::types::InodeIdV1, DelegationState>>;
  // Afterwards the only delegation left, both locally and on the server, is the client's own
  // directory, taken back.
  EXPECT_EQ(world.delegations->snapshot_delegations(), (Delegations{{id(own), DelegationState::Active}}));
  EXPECT_EQ(world.files.delegations(),
            (std::map<std::uint64_t, ostrel_test_support::ClientId>{{own, kThisClient}}));
  // The last checkout request is the take-back, and it is not forced.
  const auto take_back = world.files.log(kCheckout).back();
  EXPECT_EQ(take_back.operation.checkoutinodesubtree().inode_id(), own);
  EXPECT_FALSE(take_back.operation.checkoutinodesubtree().force()) << "another client's delegation stays";

  const auto requests = world.files.log();
  const auto commit = std::ranges::find_if(
      requests, [](const auto& r) { return r.kind == ostrel_test_support::TestFileServer::kCommit; });
  const auto checkin_all =
      std::ranges::find_if(requests, [](const auto& r) { return r.kind == kCheckinAll; });
  ASSERT_NE(commit, requests.end());
  ASSERT_NE(checkin_all, requests.end());
  // In the server's request log, the commit of the pending change comes before the check-in of
  // everything.
  EXPECT_LT(commit, checkin_all) << "the change went first";
  EXPECT_EQ(requests.back().kind, kCheckout) << "the take-back went last";
  EXPECT_EQ(commit->status, file_protocol::Ok);

  // Delegation 10 is gone: a checkin conflicts and no guard can be taken.
  EXPECT_EQ(world.checkin(10), std::unexpected(FileError(FileError::Kind::DelegationConflict)));
  EXPECT_FALSE(world.delegations->try_get_delegation_guard(id(10))) << "later changes find no delegation";
}

TEST(CheckinAll, AFailedSyncOrRequestKeepsTheLocalDelegations) {
  DelegationWorld world;
  ASSERT_TRUE(world.checkout(10));

  // close_session sends the check-in of everything, refused here, and the local delegation stays
  // Active.
  world.files.fail_next(kCheckinAll, file_protocol::PermissionDenied);
  EXPECT_FALSE(run_on(world.runtime, world.fs.close_session()));
  EXPECT_EQ(world.state(10), DelegationState::Active);

  // With the sync failing, checkin_all returns that failure and sends no second check-in request.
  world.status.first.mark_failed("commit refused");
  EXPECT_EQ(run_on(world.runtime, world.fs.checkin_all()), std::unexpected(*world.status.first.failure()));
  EXPECT_EQ(world.state(10), DelegationState::Active);
  EXPECT_EQ(world.requests(kCheckinAll), 1u) << "a failed sync skips the check-in";
}

TEST(CloseSession, ChecksEverythingInAndStaysUsable) {
  DelegationWorld world;
  ASSERT_TRUE(world.checkout(10));
  const std::size_t held = world.held_by_this_client();
  // close_session returns the number it checked in and leaves only the client's own directory
  // delegated.
  const auto count = run_on(world.runtime, world.fs.close_session());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, held);
  EXPECT_EQ(world.state(10), std::nullopt);
  EXPECT_EQ(world.state(world.own_directory()), DelegationState::Active);
  EXPECT_EQ(world.delegations->snapshot_delegations().size(), 1u);
  // The session stays usable: a new checkout of 10 goes to the server again.
  ASSERT_TRUE(world.checkout(10));
  EXPECT_EQ(world.requests(kCheckout), 3u) << "10, the client's own directory, 10 again";
}

// The client's own directory stays delegated across a check-in of everything, so a file unlinked while
// open, before it or after, moves aside and goes with its last handle, on a lenient and a strict server.
TEST(CheckinAll, AnOpenFileUnlinkedBeforeOrAfterMovesAsideAndGoesWithItsLastHandle) {
  struct Case {
    std::string label;
    bool strict;
    bool unlink_before;
    bool close;  // close the session rather than check everything in
  };
  const std::vector<Case> cases{
      {"unlinked before checkinAll, lenient server", false, true, false},
      {"unlinked after checkinAll, lenient server", false, false, false},
      {"unlinked before close, strict server", true, true, true},
      {"unlinked after checkinAll, strict server", true, false, false},
  };
  // One lambda per row: an ASSERT inside it ends only that row, and the loop goes on with the
  // next.
  const auto check_row = [&](const Case& c) {
    DelegationWorld world;
    world.files.set_strict_delegations(c.strict);
    // File 30 under 10, kept open through one handle for the whole row.
    world.files.add_file(10, "f", 30, "fff");
    ASSERT_TRUE(world.checkout(10));
    auto reader = run(world.fs.open_file(id(30), 4, std::nullopt));
    ASSERT_TRUE(reader);
    auto unlink = [&] { return run(world.fs.unlink(id(10), name("f"), std::nullopt)); };
    if (c.unlink_before) {
      ASSERT_TRUE(unlink());
    }

    // Either way, the client's own directory must be delegated to this client again afterwards.
    auto all_in = run_on(world.runtime, c.close ? world.fs.close_session() : world.fs.checkin_all());
    ASSERT_TRUE(all_in) << debug(all_in.error());
    EXPECT_EQ(world.state(world.own_directory()), DelegationState::Active);
    EXPECT_EQ(world.holder(world.own_directory()), kThisClient);
    // Unlinking after the check-in needs 10 checked out again first.
    if (!c.unlink_before) {
      ASSERT_TRUE(world.checkout(10));
      auto unlinked = unlink();
      ASSERT_TRUE(unlinked) << debug(unlinked.error());
    }
    auto synced = run_on(world.runtime, world.fs.scheduler().sync(std::nullopt, transaction::SyncScope::AllChanges));
    ASSERT_TRUE(synced) << debug(synced.error());
    // After the sync the name is gone from /d, even though the file is still open.
    EXPECT_EQ(world.files.snapshot().tree("/d"), "/d Directory 4096\n");

    // Releasing the last handle and syncing again removes inode 30 from the server and leaves the
    // client's unlinked directory empty.
    auto released = run(world.fs.release_file(id(30), reader->handle, std::nullopt));
    ASSERT_TRUE(released) << debug(released.error());
    synced = run_on(world.runtime, world.fs.scheduler().sync(std::nullopt, transaction::SyncScope::AllChanges));
    ASSERT_TRUE(synced) << debug(synced.error());
    EXPECT_FALSE(world.files.attributes(30)) << "gone with its last handle";
    EXPECT_EQ(world.files.snapshot().tree("/.client/1/unlinked"), "/.client/1/unlinked Directory 4096\n");
    EXPECT_FALSE(world.status.first.failure());
    EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

// Another client holds the root, by force, while this one checks everything in: the take-back of this
// client's own directory is refused. Once the root is free again, the file unlinked while open moves aside,
// and goes with its last handle, after checking this client's own directory out (not by force).
TEST(CheckinAll, AFailedTakeBackLeavesTheClientsOwnDirectoryToBeCheckedOutWhenAnOpenFileNeedsIt) {
  struct Case {
    std::string label;
    bool unlink_before;
  };
  const std::vector<Case> cases{
      {"unlinked after the take-back failed", false},
      {"unlinked before, released after the take-back failed", true},
  };
  const auto check_row = [&](const Case& c) {
    DelegationWorld world;
    world.files.set_strict_delegations(true);
    world.files.add_file(10, "f", 30, "fff");
    ASSERT_TRUE(world.checkout(10));
    const std::uint64_t own = world.own_directory();
    auto reader = run(world.fs.open_file(id(30), 4, std::nullopt));
    ASSERT_TRUE(reader);
    auto unlink = [&] { return run(world.fs.unlink(id(10), name("f"), std::nullopt)); };
    auto sync = [&] { return run_on(world.runtime, world.fs.sync()); };
    if (c.unlink_before) {
      ASSERT_TRUE(unlink());
      ASSERT_TRUE(sync());
    }

    // Another client checks out the root by force, so the take-back of the client's own directory
    // beneath it conflicts.
    world.files.edit([](ostrel_test_support::DiskModel& model) {
      ASSERT_EQ(model.checkout(kOtherClient, 1, true), file_protocol::Ok);
    });
    LogCapture warnings("warn");
    // checkin_all still succeeds with a count of zero, logs a warning naming the own directory in
    // hex and leaves no local state for it.
    const auto count = run_on(world.runtime, world.fs.checkin_all());
    ASSERT_TRUE(count) << debug(count.error());
    EXPECT_EQ(*count, 0u) << "the other client took them all";
    EXPECT_TRUE(warnings.contains(fmt::format(
        "Failed to take back the delegation of the client directory InodeId({:#x}): DelegationConflict", own)));
    EXPECT_EQ(world.state(own), std::nullopt);
    // The other client gives the root back, so the own directory can be checked out again when it
    // is needed.
    world.files.edit([](ostrel_test_support::DiskModel& model) {
      ASSERT_EQ(model.checkin(kOtherClient, 1), file_protocol::Ok);
    });

    // Checkout requests from here on: 10 again when unlinking after, then one for the own
    // directory.
    const std::size_t checkouts = world.requests(kCheckout);
    if (!c.unlink_before) {
      ASSERT_TRUE(world.checkout(10));
      auto unlinked = unlink();
      ASSERT_TRUE(unlinked) << debug(unlinked.error());
      ASSERT_TRUE(sync());
    }
    auto released = run(world.fs.release_file(id(30), reader->handle, std::nullopt));
    ASSERT_TRUE(released) << debug(released.error());
    ASSERT_TRUE(sync());
    // The last checkout is of the own directory, unforced, made when the unlinked open file needed
    // it.
    const auto own_checkout = world.files.log(kCheckout).back();
    EXPECT_EQ(own_checkout.operation.checkoutinodesubtree().inode_id(), own);
    EXPECT_FALSE(own_checkout.operation.checkoutinodesubtree().force());
    // Unlinking after adds two checkouts, 10 and the own directory; unlinking before adds only the
    // own directory's.
    EXPECT_EQ(world.requests(kCheckout), checkouts + (c.unlink_before ? 1u : 2u)) << "checked out once";
    EXPECT_EQ(world.state(own), DelegationState::Active);
    EXPECT_EQ(world.holder(own), kThisClient);
    EXPECT_FALSE(world.files.attributes(30)) << "gone with its last handle";
    EXPECT_FALSE(world.status.first.failure());
    EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_row(c);
  }
}

}  // namespace
}  // namespace ostrel_client::operations
