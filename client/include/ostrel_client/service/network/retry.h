#pragma once
// How the request sender judges one attempt and how long it waits before the next. The judgement is a
// plain function of the transport's outcome, so that every status rule is tested without a network: an
// attempt succeeds with one result per answered operation, fails for good, or must be retried (after a
// forced endpoint refresh when the server no longer owns the file system). There is no limit on attempts.
//
// Back-off: 10 ms doubled before every retry, at most 5 s: 20, 40, 80, ..., 2560, then 5000 ms each time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel_client/auth/mount/client.h"
#include "ostrel_client/err.h"
#include "ostrel_client/service/wire.h"
#include "sollan_common/types.h"

namespace ostrel_client::service::network {

class RetryDelay {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMaximum{5000};

  // The wait before the next attempt.
  std::chrono::milliseconds next() {
    if (delay_ < kMaximum) delay_ *= 2;
    delay_ = std::min(delay_, kMaximum);
    return delay_;
  }

 private:
  std::chrono::milliseconds delay_ = kFirst;
};

// Where the sender waits between attempts; tests record the waits instead of sleeping.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
// A timer of the awaiting coroutine's executor.
Sleep timer_sleep();

// What the log lines of an attempt name.
struct AttemptContext {
  sollan_common::types::FileSystemId file_system_id;
  std::string_view request_name;
  std::uint64_t attempt = 0;  // 0 for the first
};

struct AttemptSucceeded {
  std::vector<OperationResult> results;  // one per answered message, in order
};
struct AttemptFailed {
  err::FileError error;
};
struct AttemptRetry {
  bool refresh_endpoint = false;  // the server does not own the file system: refresh the endpoint first
};
using AttemptOutcome = std::variant<AttemptSucceeded, AttemptFailed, AttemptRetry>;

// Judges one attempt, writing the attempt's log lines and counting CRC mismatches. A retry or failure
// drops the results gathered so far; an operation's `Timeout` retries the batch unless an earlier
// operation of the same answer failed.
AttemptOutcome handle_network_response(const AttemptContext& context, NetworkOutcome outcome);

// The endpoint refresh after `FilesystemUnowned`: reads the current state, forces a refresh and logs a
// move of the primary endpoint. A failed refresh is the batch's failure.
boost::asio::awaitable<std::optional<err::FileError>> refresh_endpoint_after_unowned(
    const auth::AuthenticationClient& auth_client, sollan_common::types::FileSystemId file_system_id);

}  // namespace ostrel_client::service::network
