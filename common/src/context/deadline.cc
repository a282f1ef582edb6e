/*
 * Turns a Deadline into an awaitable that completes once its instant is reached, and writes a
 * deadline's debug form.
 */
#include "sollan_common/context/deadline.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sollan_common/debug.h"

namespace sollan_common::context {
namespace {

boost::asio::awaitable<void> sleep_until(Deadline::Instant deadline) {
  // A deadline that has already passed completes at once, with no timer and no suspension.
  if (Deadline::Clock::now() >= deadline) co_return;
  // The timer runs on the awaiting coroutine's executor and is set to the absolute instant, not to
  // a duration.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> Deadline::as_future() const {
  return sleep_until(deadline_);
}

void debug_fmt(std::string& out, const Deadline& deadline) {
  debug::StructWriter(out, "Deadline").field("deadline", deadline.deadline().time_since_epoch()).finish();
}

}  // namespace sollan_common::context
