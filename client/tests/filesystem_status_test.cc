/*
 * Tests the filesystem failure state and the leaderless switch. FileSystemStatus::create returns a
 * status handle and a notification receiver, and copies of the handle share one state. The first
 * mark_failed from any copy logs, records a backtrace and sends one notification; later calls only
 * log a warning and overwrite the recorded reason. Waiters on failure_notified that registered
 * before the failure are woken, and failure() reports the latest reason as a GenericFailure. The
 * leaderless switch flips once and wakes watchers only on that first call.
 */
#include "ostrel_client/filesystem_status.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async_probe.h"
#include "ostrel_client/leaderless.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/log.h"

namespace ostrel_client {
namespace {

using filesystem_status::FileSystemStatus;
using sollan_common::log::LogCapture;

TEST(FileSystemStatus, FirstFailureIsAnnouncedOnceLaterOnesOnlyRecorded) {
  LogCapture log;
  auto [status, notifications] = FileSystemStatus::create();
  EXPECT_FALSE(status.is_failed());
  EXPECT_EQ(status.last_failure(), std::nullopt);

  const auto before = std::chrono::system_clock::now();
  status.mark_failed("x");
  // The copy shares state with the original, so its mark_failed counts as a second failure, not a
  // first.
  const FileSystemStatus copy = status;
  copy.mark_failed("y");

  EXPECT_TRUE(status.is_failed());
  ASSERT_TRUE(status.last_failure());
  // last_failure holds the latest reason, "y", even though only "x" was announced.
  EXPECT_EQ(status.last_failure()->first, "y");
  const auto messages = log.messages("ostrel_client::filesystem_status");
  // Three lines: the announcement, its backtrace, and the repeat warning. A repeat gets no
  // backtrace of its own.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Marking filesystem as FAILED: x");
  EXPECT_TRUE(messages[1].starts_with("Backtrace: ")) << messages[1];
  EXPECT_GT(messages[1].size(), std::string("Backtrace: ").size());
  EXPECT_EQ(messages[2], "Filesystem already FAILED, but attempted to fail again: y");

  auto first = notifications.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, "x");
  // The notification carries the same backtrace that was logged, minus the "Backtrace: " prefix.
  EXPECT_EQ("Backtrace: " + first->backtrace, messages[1]);
  EXPECT_GE(first->time, before);
  EXPECT_FALSE(notifications.try_recv()) << "only the first failure is announced";
}

TEST(FileSystemStatus, FailsWithoutAListener) {
  LogCapture log;
  auto [status, notifications] = FileSystemStatus::create();
  { auto gone = std::move(notifications); }
  // mark_failed must still record the state and log when no receiver remains to take the
  // notification.
  status.mark_failed("no one hears");
  EXPECT_TRUE(status.is_failed());
  EXPECT_EQ(log.messages("ostrel_client::filesystem_status").front(),
            "Marking filesystem as FAILED: no one hears");
}

TEST(FileSystemStatus, FailureWakesWaitersRegisteredBeforeItAndIsGivenAsAnError) {
  LogCapture log;
  auto [status, notifications] = FileSystemStatus::create();
  boost::asio::io_context context;
  auto before =
      sollan_common::async::testing::start(context, sollan_common::async::wait(status.failure_notified()));
  // Draining runs the waiter until it suspends; it stays pending while nothing has failed.
  sollan_common::async::testing::drain(context);
  EXPECT_FALSE(before->done);
  EXPECT_EQ(status.failure(), std::nullopt);

  status.mark_failed("Transaction task failed: Timeout");
  sollan_common::async::testing::drain(context);
  EXPECT_TRUE(before->done);
  // failure() prefixes the reason with "Filesystem is FAILED: " and wraps it as a GenericFailure.
  EXPECT_EQ(status.failure(),
            err::FileError::generic_failure("Filesystem is FAILED: Transaction task failed: Timeout"));

  // A registration after the failure is not woken by it: such a waiter tests `failure` after registering.
  auto after =
      sollan_common::async::testing::start(context, sollan_common::async::wait(status.failure_notified()));
  status.mark_failed("again");
  sollan_common::async::testing::drain(context);
  EXPECT_FALSE(after->done);
  EXPECT_EQ(status.failure(), err::FileError::generic_failure("Filesystem is FAILED: again"));
  // The waiter that is still pending is cancelled and drained so nothing is left suspended on the
  // context.
  after->cancel();
  sollan_common::async::testing::drain(context);
}

TEST(LeaderlessSwitch, TurnsOnOnceAndWakesWatchersOnce) {
  LogCapture log;
  auto [sender, receiver] = leaderless::make_switch();
  EXPECT_FALSE(receiver.borrow());
  EXPECT_EQ(receiver.has_changed(), false);

  // enable_leaderless_if_disabled returns true only on the call that flips the switch. The second
  // call returns false, leaves has_changed false, and adds no second Debug line.
  EXPECT_TRUE(leaderless::enable_leaderless_if_disabled(sender));
  EXPECT_EQ(receiver.has_changed(), true);
  EXPECT_TRUE(receiver.borrow_and_update());
  EXPECT_FALSE(leaderless::enable_leaderless_if_disabled(sender));
  EXPECT_EQ(receiver.has_changed(), false) << "a second call wakes no one";
  EXPECT_EQ(log.lines(), (std::vector<sollan_common::log::LogCapture::Line>{
                             {sollan_common::log::Level::Debug, "ostrel_client::leaderless",
                              "Leaderless enabled for first time"}}));
}

}  // namespace
}  // namespace ostrel_client
