/*
 * Supports spawned tasks. Each TaskControl gets an id from a process-wide counter and a strand on
 * its executor. abort delivers terminal cancellation on that strand. classify turns the exception
 * a task ended with into a JoinError, either cancelled or panicked, and logs it. Debug formatters
 * render TaskId and JoinError.
 */
#include "sollan_common/async/spawn.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "sollan_common/async/detail/wait_op.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace sollan_common::async {
namespace {

constexpr std::string_view kTarget = "sollan_common::async::spawn";

// Ids start at 1, and fetch_add gives each TaskControl a distinct value.
std::atomic<std::uint64_t> next_task_id{1};

}  // namespace

void debug_fmt(std::string& out, TaskId id) { fmt::format_to(std::back_inserter(out), "TaskId({})", id.value); }

std::string JoinError::text() const {
  if (is_cancelled()) return fmt::format("task {} was cancelled", id_.value);
  return fmt::format("task {} panicked: {}", id_.value, message_);
}

void debug_fmt(std::string& out, const JoinError& error) {
  if (error.is_cancelled()) {
    out.append("JoinError::Cancelled(");
    debug_fmt(out, error.id());
    out.append(")");
    return;
  }
  out.append("JoinError::Panic(");
  debug_fmt(out, error.id());
  out.append(", ");
  debug::append_quoted(out, error.message());
  out.append(")");
}

namespace detail {

TaskControl::TaskControl(boost::asio::any_io_executor executor)
    : id_{next_task_id.fetch_add(1, std::memory_order_relaxed)}, strand_(boost::asio::make_strand(executor)) {}

void TaskControl::abort(const std::shared_ptr<TaskControl>& control) {
  // Only the first abort request dispatches a signal; later calls return at once.
  if (control->abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  boost::asio::dispatch(control->strand_, [control] {
    // Runs on the task's strand, and a task already marked finished gets no signal.
    if (!control->finished_) control->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

JoinError TaskControl::classify(std::exception_ptr error) const {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    // operation_aborted counts as cancellation only when abort was requested. An abort error from
    // any other cause is reported as a panic with its message.
    if (failure.code() == boost::asio::error::operation_aborted && abort_requested()) {
      OSTREL_LOG_DEBUG(kTarget, "task {} cancelled", id_.value);
      return JoinError::cancelled(id_);
    }
    message = failure.what();
  } catch (const std::exception& failure) {
    message = failure.what();
  } catch (...) {
    // Non-std exceptions carry no text, so a fixed message stands in for the panic reason.
    message = "unknown exception";
  }
  OSTREL_LOG_ERROR(kTarget, "task {} panicked: {}", id_.value, message);
  return JoinError::panicked(id_, std::move(message));
}

}  // namespace detail
}  // namespace sollan_common::async
