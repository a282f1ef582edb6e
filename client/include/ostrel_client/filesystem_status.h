#pragma once
// The client-wide FAILED state: once a failure that cannot be recovered from is reported, the file system
// stays FAILED for the client's life. The first report is announced, with a backtrace of the reporting
// thread, on a channel for whoever reports failures onwards. Copies share everything.
//
// States: healthy -> FAILED (first mark_failed; logs the reason and a backtrace, sends one notification,
//                             wakes every task waiting on `failure_notified`)
//         FAILED -> FAILED (every later mark_failed; records the reason, logs it, sends nothing).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel_client/err.h"
#include "sollan_common/async/channel.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/sync/blocking.h"

namespace ostrel_client::filesystem_status {

struct FailureNotification {
  std::string reason;
  std::string backtrace;
  std::chrono::system_clock::time_point time;
};

class FileSystemStatus {
 public:
  using Notifications = sollan_common::async::mpsc::Receiver<FailureNotification>;

  static std::pair<FileSystemStatus, Notifications> create();

  // Never fails and never waits; safe from any thread. Of concurrent first calls exactly one announces.
  void mark_failed(std::string_view reason) const;

  bool is_failed() const { return shared_->failed.load(std::memory_order_acquire); }
  // The reason of the latest mark_failed and when it was made.
  std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> last_failure() const;

  // An event that completes when the file system turns FAILED after it was made. Waits that only progress
  // can end (room in a cache) make it first and test `failure` next, so the turn cannot slip between.
  sollan_common::async::Notified failure_notified() const { return shared_->failed_event.notified(); }
  // The latest failure as the error that such waits end with; none while healthy.
  std::optional<err::FileError> failure() const;

 private:
  struct Shared {
    explicit Shared(sollan_common::async::mpsc::UnboundedSender<FailureNotification> notifier)
        : notifier(std::move(notifier)) {}
    std::atomic<bool> failed{false};
    // Fired once, after `failed` is set.
    sollan_common::async::Notify failed_event;
    sollan_common::sync::Mutex<std::optional<std::pair<std::string, std::chrono::system_clock::time_point>>>
        last_failure;
    sollan_common::async::mpsc::UnboundedSender<FailureNotification> notifier;
  };
  explicit FileSystemStatus(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel_client::filesystem_status
