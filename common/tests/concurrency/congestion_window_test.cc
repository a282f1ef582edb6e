/*
 * Tests for the dynamic congestion window and its permits. Each permit is reported once, by
 * note_success, by note_failure or by being dropped. The window starts at its minimum and grows by
 * one on each success. A failure halves it (4 to 2, 3 to 1) but not below the minimum. Requests
 * beyond the window wait in a queue, and a freed slot goes to the next waiter still listening.
 * Most tests step an io_context by hand; the last runs 16 tasks on a four-worker runtime and
 * checks that no more permits than the maximum are out at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/network/congestion.h"
#include "sollan_common/runtime.h"

namespace sollan_common::network {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;

// Builds a window bounded by min and max; bad bounds make creation fail, as
// CreationChecksTheBounds shows.
DynamicAsyncCongestionWindow make_window(std::uint32_t min, std::uint32_t max) {
  auto window = DynamicAsyncCongestionWindow::create("w", min, max);
  EXPECT_TRUE(window);
  return *window;
}

// A permit taken at once (the window has room), as the test's own.
CongestionWindowPermit take_now(boost::asio::io_context& io, const DynamicAsyncCongestionWindow& window) {
  auto probe = start(io, window.acquire_permit());
  drain(io);
  EXPECT_TRUE(probe->value.has_value());
  return std::move(*probe->value);
}

TEST(CongestionWindowPermits, CreationChecksTheBounds) {
  // The bounds are checked in order: a zero minimum first, then a zero maximum, then a minimum
  // above the maximum.
  EXPECT_EQ(DynamicAsyncCongestionWindow::create("w", 0, 0).error(), "min_window must be greater than 0");
  EXPECT_EQ(DynamicAsyncCongestionWindow::create("w", 1, 0).error(), "max_window must be greater than 0");
  EXPECT_EQ(DynamicAsyncCongestionWindow::create("w", 5, 4).error(),
            "min_window must be less than or equal to max_window");
  auto window = DynamicAsyncCongestionWindow::create("sfp_0", 1, 64);
  ASSERT_TRUE(window);
  EXPECT_EQ(debug::debug(*window), "DynamicAsyncCongestionWindow[sfp_0, (1, 64)]");
  // A new window starts at its minimum.
  EXPECT_EQ(window->get_congestion_window(), 1u);
}

TEST(CongestionWindowPermits, ASecondRequestWaitsForTheFirstReport) {
  log::LogCapture capture("sollan_common::network::congestion=trace");
  boost::asio::io_context io;
  const auto window = make_window(1, 64);
  CongestionWindowPermit first = take_now(io, window);
  // At window 1 with one permit out, the second request waits and logs the window state at trace
  // level.
  auto second = start(io, window.acquire_permit());
  drain(io);
  EXPECT_FALSE(second->done);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"[w] Waiting for permit, window state: "
                                                         "DynamicCongestionWindowState[current_window=1, "
                                                         "requests_in_flight=1, waiter_chans=1]"});
  // The success grows the window to 2 and hands the freed slot to the waiting request.
  std::move(first).note_success();
  drain(io);
  ASSERT_TRUE(second->value.has_value());
  EXPECT_EQ(window.get_congestion_window(), 2u);
  std::move(*second->value).note_success();
  EXPECT_EQ(window.get_congestion_window(), 3u);
}

TEST(CongestionWindowPermits, DroppingAPermitCountsAsAFailure) {
  boost::asio::io_context io;
  const auto window = make_window(1, 64);
  // Three successes take the window from 1 to 2, 3 and then 4.
  for (int i = 0; i < 3; ++i) take_now(io, window).note_success();
  ASSERT_EQ(window.get_congestion_window(), 4u);
  { CongestionWindowPermit dropped = take_now(io, window); }
  // The drop counts as a failure and halves 4 to 2.
  EXPECT_EQ(window.get_congestion_window(), 2u);
  // A moved-from permit reports nothing; the moved-to one reports once.
  CongestionWindowPermit original = take_now(io, window);
  CongestionWindowPermit moved = std::move(original);
  std::move(moved).note_success();
  // The window goes from 2 to 3: the moved-from permit reported nothing when it was destroyed.
  EXPECT_EQ(window.get_congestion_window(), 3u);
}

TEST(CongestionWindowPermits, AWaiterThatGaveUpIsSkippedWithoutUsingTheTurn) {
  log::LogCapture capture("sollan_common::network::congestion=error");
  boost::asio::io_context io;
  const auto window = make_window(1, 64);
  CongestionWindowPermit held = take_now(io, window);
  auto gone = start(io, window.acquire_permit());
  drain(io);
  // The cancelled waiter is found gone only when a slot is offered to it, which logs the error
  // checked below.
  gone->cancel();
  drain(io);
  ASSERT_TRUE(gone->cancelled);
  auto live = start(io, window.acquire_permit());
  drain(io);

  // The failure leaves room for one request; it goes to the live waiter, not to the gone one.
  std::move(held).note_failure();
  drain(io);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"DynamicAsyncCongestionWindow[w, (1, 64)] failed to send "
                                     "permit to waiter, unexpected dropped receiver"});
  ASSERT_TRUE(live->value.has_value());
  // The failure left the window at 1, its minimum.
  EXPECT_EQ(window.get_congestion_window(), 1u);
  // The skipped permit counted neither in flight nor as a failure: the live one's success grows the window.
  std::move(*live->value).note_success();
  EXPECT_EQ(window.get_congestion_window(), 2u);
}

TEST(CongestionWindowPermits, APermitSentToAWaiterThatThenGivesUpCountsAsAFailure) {
  boost::asio::io_context io;
  const auto window = make_window(1, 64);
  take_now(io, window).note_success();
  // One success makes the window 2; both slots are then held, and a third request queues.
  ASSERT_EQ(window.get_congestion_window(), 2u);
  CongestionWindowPermit first = take_now(io, window);
  CongestionWindowPermit second = take_now(io, window);
  auto waiter = start(io, window.acquire_permit());
  drain(io);
  // The waiter gives up (its cancellation runs at the next drain), and meanwhile the success sends it a
  // permit (window 3), which it never takes.
  waiter->cancel();
  std::move(first).note_success();
  drain(io);
  ASSERT_TRUE(waiter->cancelled);
  // The success made the window 3, and then the undelivered permit's failure halved it to 1.
  EXPECT_EQ(window.get_congestion_window(), 1u);
  std::move(second).note_success();
  EXPECT_EQ(window.get_congestion_window(), 2u);
  // Nothing is left in flight: two permits are had at once.
  CongestionWindowPermit again = take_now(io, window);
  CongestionWindowPermit more = take_now(io, window);
}

TEST(CongestionWindowPermits, ManyTasksOnManyThreadsAllGetAndReturnPermits) {
  runtime::Runtime runtime(4);
  const auto window = make_window(1, 8);
  std::atomic<int> in_flight = 0;
  std::atomic<int> most = 0;
  std::vector<std::future<void>> tasks;
  for (int task = 0; task < 16; ++task) {
    tasks.push_back(boost::asio::co_spawn(
        runtime.get_executor(),
        [&, task]() -> boost::asio::awaitable<void> {
          // Seeded by task number, so each task's pattern of successes and failures repeats from
          // run to run.
          std::mt19937 rng(task);
          for (int i = 0; i < 50; ++i) {
            CongestionWindowPermit permit = co_await window.acquire_permit();
            // in_flight counts tasks between acquiring and reporting. most keeps the highest count
            // seen, raised by compare-exchange so that a larger value stored at the same time by
            // another thread is not overwritten.
            const int now = ++in_flight;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Decremented before the report, so every task counted still held its permit.
            --in_flight;
            if (rng() % 4 == 0) {
              std::move(permit).note_failure();
            } else {
              std::move(permit).note_success();
            }
          }
        },
        boost::asio::use_future));
  }
  for (auto& task : tasks) ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // No more permits were out at once than the maximum of 8, and each task finished its 50 rounds
  // within 20 seconds.
  EXPECT_LE(most.load(), 8);
  EXPECT_GE(window.get_congestion_window(), 1u);
  EXPECT_LE(window.get_congestion_window(), 8u);
}

}  // namespace
}  // namespace sollan_common::network
