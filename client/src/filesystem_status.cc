/*
 * Tracks whether the filesystem has been marked FAILED, with every copy of FileSystemStatus
 * sharing one Shared block. create returns the status along with the receiving end of an unbounded
 * channel of failure notifications. mark_failed records the latest reason and time, sets the
 * failed flag, and on the first call only wakes waiters, logs a backtrace and sends a
 * notification. failure turns the flag into a GenericFailure error that callers can return.
 */
#include "ostrel_client/filesystem_status.h"

// The header-only unwinder needs no GNU extensions; macOS's system headers do not provide them.
#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED
#include <boost/stacktrace.hpp>

#include "sollan_common/log.h"

namespace ostrel_client::filesystem_status {

namespace {
constexpr std::string_view log_target = "ostrel_client::filesystem_status";
}

std::pair<FileSystemStatus, FileSystemStatus::Notifications> FileSystemStatus::create() {
  auto [sender, receiver] = sollan_common::async::mpsc::unbounded_channel<FailureNotification>();
  return {FileSystemStatus(std::make_shared<Shared>(std::move(sender))), std::move(receiver)};
}

void FileSystemStatus::mark_failed(std::string_view reason) const {
  const auto now = std::chrono::system_clock::now();
  *shared_->last_failure.lock() = std::pair{std::string(reason), now};
  // exchange returns the previous value. Only the caller that flips the flag from false goes on to
  // notify, capture a backtrace and send; later callers just log.
  if (shared_->failed.exchange(true, std::memory_order_acq_rel)) {
    OSTREL_LOG_ERROR(log_target, "Filesystem already FAILED, but attempted to fail again: {}", reason);
    return;
  }
  shared_->failed_event.notify_waiters();
  std::string backtrace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  OSTREL_LOG_ERROR(log_target, "Marking filesystem as FAILED: {}", reason);
  OSTREL_LOG_ERROR(log_target, "Backtrace: {}", backtrace);
  // Nobody listening is fine: the state itself is what matters.
  (void)shared_->notifier.send(FailureNotification{std::string(reason), std::move(backtrace), now});
}

std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> FileSystemStatus::last_failure()
    const {
  return *shared_->last_failure.lock();
}

std::optional<err::FileError> FileSystemStatus::failure() const {
  if (!is_failed()) return std::nullopt;
  auto failure = last_failure();
  // If no reason was recorded, the message ends right after the colon.
  return err::FileError::generic_failure(
      fmt::format("Filesystem is FAILED: {}", failure ? failure->first : std::string()));
}

}  // namespace ostrel_client::filesystem_status
