// Checkouts and checkins of one inode at once, on the runtime's workers against the in-memory file server,
// with the server's gates holding the request that the others must wait for: one checkout request per
// inode at a time, a checkout that takes a waiting checkin's delegation back, and a checkout that waits
// for a check-in request in flight, whether it succeeds or fails.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <optional>

#include "../operations_fs_fixture.h"
#include "ostrel_test_support/eventually.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using delegation::DelegationState;
using err::FileError;
using ostrel_test_support::eventually;
using ostrel_test_support::run;
using ostrel_test_support::spawn_on;
using sollan_common::log::LogCapture;

constexpr RequestKind kCheckout = file_protocol::RequestOperation::kCheckoutInodeSubtree;
constexpr RequestKind kCheckin = file_protocol::RequestOperation::kCheckinInodeSubtree;
constexpr sollan_common::types::InodeIdV1 kInode{10};

using Outcome = std::future<std::expected<void, FileError>>;

// Inode 10 is a directory named d under the root. checkout and checkin start the call on the
// runtime and return at once, so a test can act while the call waits on the server's gate.
struct RaceWorld : FileSystemWorld {
  RaceWorld() { files.add_directory(1, "d", kInode.value); }
  Outcome checkout() { return spawn_on(runtime, fs.checkout(kInode, CheckoutForce::Normal, std::nullopt)); }
  Outcome checkin() { return spawn_on(runtime, fs.checkin(kInode, std::nullopt)); }
  std::optional<DelegationState> state() const { return delegations->get_delegation_state(kInode); }
};

// Checks without blocking whether the call has finished.
bool ready(const Outcome& outcome) {
  return outcome.wait_for(0s) == std::future_status::ready;
}

TEST(CheckoutRace, TwoCheckoutsShareOneRequest) {
  RaceWorld world;
  world.files.hold(kCheckout);
  auto first = world.checkout();
  // Waits until the first checkout's request is held at the server, so the second starts while
  // that request is in flight.
  ASSERT_TRUE(world.files.wait_for_held(kCheckout, 1));
  auto second = world.checkout();
  EXPECT_FALSE(ready(second)) << "the first's request is still held";

  world.files.open(kCheckout);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // The second checkout waited on the first's request rather than sending its own.
  EXPECT_EQ(world.requests(kCheckout), 1u);
  EXPECT_EQ(world.state(), DelegationState::Active);
}

TEST(CheckoutRace, WhenTheSharedRequestFailsTheWaiterSendsItsOwn) {
  RaceWorld world;
  // The failure is armed before the gate, so the held request is the one that fails.
  // PermissionDenied reaches the caller as InsufficientPermissions.
  world.files.fail_next(kCheckout, file_protocol::PermissionDenied);
  world.files.hold(kCheckout);
  auto first = world.checkout();
  ASSERT_TRUE(world.files.wait_for_held(kCheckout, 1));
  auto second = world.checkout();

  world.files.open(kCheckout);
  EXPECT_EQ(first.get(), std::unexpected(FileError(FileError::Kind::InsufficientPermissions)));
  EXPECT_TRUE(second.get());
  // One failed shared request plus the waiter's own.
  EXPECT_EQ(world.requests(kCheckout), 2u);
  EXPECT_EQ(world.state(), DelegationState::Active);
}

TEST(CheckoutRace, ACheckoutTakesBackTheDelegationOfACheckinWaitingForItsOperations) {
  RaceWorld world;
  ASSERT_TRUE(run(world.fs.checkout(kInode, CheckoutForce::Normal, std::nullopt)));
  LogCapture log;
  // While this guard is out, the checkin marks the delegation Removing and waits rather than
  // sending its request.
  auto operation = world.delegations->try_get_delegation_guard(kInode);  // an operation still under way
  ASSERT_TRUE(operation);
  auto checkin = world.checkin();
  ASSERT_TRUE(eventually([&] { return world.state() == DelegationState::Removing; }));
  EXPECT_FALSE(ready(checkin)) << "the operation's guard is still out";

  // This checkout finds the delegation Removing and restores it to Active without a request. The
  // counts below show that only the first checkout and no checkin reached the server.
  EXPECT_TRUE(run(world.fs.checkout(kInode, CheckoutForce::Normal, std::nullopt)));
  EXPECT_EQ(world.state(), DelegationState::Active);
  EXPECT_TRUE(checkin.get()) << "a squashed checkin succeeds";
  operation.reset();
  EXPECT_EQ(world.requests(kCheckout), 1u);
  EXPECT_EQ(world.requests(kCheckin), 0u);
  EXPECT_EQ(world.state(), DelegationState::Active);
  // 0xa is inode 10 printed in hex.
  EXPECT_TRUE(log.contains("Checkin for inode InodeId(0xa) was squashed by concurrent checkout"));
}

TEST(CheckoutRace, ACheckoutWaitsForTheCheckinRequestInFlightThenChecksOutAnew) {
  RaceWorld world;
  ASSERT_TRUE(run(world.fs.checkout(kInode, CheckoutForce::Normal, std::nullopt)));
  world.files.hold(kCheckin);
  auto checkin = world.checkin();
  ASSERT_TRUE(world.files.wait_for_held(kCheckin, 1));
  // While the check-in request is held, the state is CheckinInProgress, and a second checkin is
  // refused instead of queuing.
  EXPECT_EQ(world.state(), DelegationState::CheckinInProgress);
  EXPECT_EQ(run(world.fs.checkin(kInode, std::nullopt)),
            std::unexpected(FileError(FileError::Kind::DelegationConflict)))
      << "a second checkin while the first runs";
  auto checkout = world.checkout();
  // The checkout waits for the check-in request to finish rather than acting on the delegation
  // that is being given up.
  EXPECT_FALSE(ready(checkout));

  world.files.open(kCheckin);
  EXPECT_TRUE(checkin.get());
  EXPECT_TRUE(checkout.get());
  // The setup checkout plus the new one after the checkin. The server then counts one delegation
  // for the inode.
  EXPECT_EQ(world.requests(kCheckout), 2u);
  EXPECT_EQ(world.state(), DelegationState::Active);
  EXPECT_EQ(world.files.delegations().at(kInode.value), 1u);
}

TEST(CheckoutRace, AFailedCheckinRequestWakesTheWaitingCheckoutWithTheDelegationActive) {
  RaceWorld world;
  ASSERT_TRUE(run(world.fs.checkout(kInode, CheckoutForce::Normal, std::nullopt)));
  world.files.fail_next(kCheckin, file_protocol::PermissionDenied);
  world.files.hold(kCheckin);
  auto checkin = world.checkin();
  ASSERT_TRUE(world.files.wait_for_held(kCheckin, 1));
  auto checkout = world.checkout();
  EXPECT_FALSE(ready(checkout));

  world.files.open(kCheckin);
  EXPECT_EQ(checkin.get(), std::unexpected(FileError(FileError::Kind::InsufficientPermissions)));
  EXPECT_TRUE(checkout.get());
  // The failed checkin left the server's delegation in place, so the waiting checkout finds it
  // Active and sends nothing. Only the setup checkout is counted.
  EXPECT_EQ(world.requests(kCheckout), 1u) << "the server never let the delegation go";
  EXPECT_EQ(world.state(), DelegationState::Active);
}

}  // namespace
}  // namespace ostrel_client::operations
