/*
 * Tests Deadline: has_available against an explicit now and margin, construction relative to the
 * clock, and its debug form. It also runs as_future as a coroutine on an io_context. That wait
 * completes at once for a passed deadline, after the instant for a future one, and with
 * operation_aborted when cancelled.
 */
#include "sollan_common/context/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "sollan_common/debug.h"

namespace sollan_common::context {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Deadline, HasAvailableOnlyStrictlyBeforeTheDeadline) {
  const Deadline::Instant at = Deadline::Instant{} + 10s;
  const Deadline deadline(at);
  struct Case {
    Deadline::Instant now;
    std::chrono::microseconds margin;
    bool expected;
  };
  // has_available holds only when now plus margin is strictly before the deadline: at-201us with a
  // 200us margin passes, while at-200us lands exactly on it and fails.
  const Case cases[] = {
      {at - 1us, 0us, true},      {at, 0us, false},          {at + 1us, 0us, false},
      {at - 200us, 200us, false}, {at - 201us, 200us, true}, {at - 150us, 200us, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deadline.has_available(c.margin, c.now), c.expected)
        << "now=" << (c.now - at).count() << "ns margin=" << c.margin.count() << "us";
  }
}

TEST(Deadline, AfterIsMeasuredFromNow) {
  const auto before = Deadline::Clock::now();
  const Deadline deadline = Deadline::after(5s);
  // The instant is bracketed by clock reads taken just before and just after after(5s).
  EXPECT_GE(deadline.deadline(), before + 5s);
  EXPECT_LE(deadline.deadline(), Deadline::Clock::now() + 5s);
  EXPECT_TRUE(deadline.has_available(4s));
}

TEST(Deadline, DebugFormShowsTheInstant) {
  // The instant prints as its offset from the clock's epoch, so 1500ms shows as 1.5s.
  EXPECT_EQ(debug::debug(Deadline(Deadline::Instant{} + 1500ms)), "Deadline { deadline: 1.5s }");
}

// Spawns `deadline.as_future()` and records how it ended.
struct Waiting {
  bool done = false;
  std::exception_ptr error;
};

void spawn_wait(asio::io_context& io, Deadline deadline, Waiting& waiting,
                asio::cancellation_signal* cancel = nullptr) {
  // The completion handler writes through a reference, so the Waiting must outlive the io_context
  // run.
  auto record = [&waiting](std::exception_ptr error) {
    waiting.done = true;
    waiting.error = error;
  };
  if (cancel) {
    // Binding the signal's slot to the completion is what routes emit() into the coroutine.
    asio::co_spawn(io, deadline.as_future(), asio::bind_cancellation_slot(cancel->slot(), record));
  } else {
    asio::co_spawn(io, deadline.as_future(), record);
  }
}

TEST(Deadline, PassedDeadlineCompletesWithoutWaiting) {
  asio::io_context io;
  Waiting waiting;
  spawn_wait(io, Deadline(Deadline::Clock::now() - 1ms), waiting);
  // poll runs only ready work, so completion here shows that no timer wait was needed.
  io.poll();
  EXPECT_TRUE(waiting.done);
  EXPECT_FALSE(waiting.error);
}

TEST(Deadline, FutureDeadlineCompletesOnceItHasPassed) {
  asio::io_context io;
  Waiting waiting;
  const Deadline deadline = Deadline::after(30ms);
  spawn_wait(io, deadline, waiting);
  io.poll();
  EXPECT_FALSE(waiting.done);
  // run blocks until the 30ms timer fires and the coroutine finishes.
  io.run();
  EXPECT_TRUE(waiting.done);
  EXPECT_FALSE(waiting.error);
  EXPECT_GE(Deadline::Clock::now(), deadline.deadline());
}

TEST(Deadline, CancelledWaitEndsAtOnceWithOperationAborted) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  Waiting waiting;
  spawn_wait(io, Deadline::after(1h), waiting, &cancel);
  io.poll();
  ASSERT_FALSE(waiting.done);
  cancel.emit(asio::cancellation_type::terminal);
  // run_for bounds the test in case cancellation fails to end the hour-long wait.
  io.run_for(5s);
  ASSERT_TRUE(waiting.done);
  ASSERT_TRUE(waiting.error);
  try {
    std::rethrow_exception(waiting.error);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace sollan_common::context
