/*
 * Helpers for the wait machinery. One picks a random starting branch. SleepUntil grants its branch
 * once a deadline passes. OperationRun tracks under a mutex whether an operation ended and whether
 * cancellation was requested, so an aborted error can be told apart from a requested cancellation.
 */
#include "sollan_common/async/wait.h"

#include <random>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "sollan_common/panic.h"

namespace sollan_common::async::detail {

std::size_t random_start(std::size_t branches) {
  if (branches <= 1) return 0;
  // One generator per thread, seeded once, so no locking is needed.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, branches - 1)(generator);
}

void panic_empty_select() { panic("select over no events"); }

void SleepUntil::arm() {
  // An expired deadline is granted inline without starting a timer.
  if (expiry_ <= std::chrono::steady_clock::now()) {
    if (auto op = this->op()->try_grant(branch())) op->granted();
    return;
  }
  timer_.emplace(op()->executor(), expiry_);
  // The handler holds a shared_ptr to the operation, keeping it alive until the timer fires. Any
  // error, such as cancellation from detach, grants nothing.
  timer_->async_wait([op = op()->shared_from_this(), branch = branch()](boost::system::error_code error) {
    if (error) return;
    if (auto granted = op->try_grant(branch)) granted->granted();
  });
}

void OperationRun::request_cancel() noexcept {
  std::lock_guard lock(mutex_);
  // Cancellation is signalled at most once and never after the run has ended.
  if (ended_ || cancel_requested_) return;
  cancel_requested_ = true;
  signal_.emit(boost::asio::cancellation_type::terminal);
}

void OperationRun::mark_ended() noexcept {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

bool OperationRun::cancel_requested() noexcept {
  std::lock_guard lock(mutex_);
  return cancel_requested_;
}

bool is_requested_cancellation(const std::exception_ptr& error, OperationRun& run) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == boost::asio::error::operation_aborted && run.cancel_requested();
  } catch (...) {
    return false;
  }
}

void SleepUntil::detach() {
  if (timer_) timer_->cancel();
}

}  // namespace sollan_common::async::detail
