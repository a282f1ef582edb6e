#pragma once
// The instant by which a request must be answered. A plain value, copied freely. Awaiting it sleeps on the
// runtime's timer until the instant has passed; the wait honours Asio cancellation, so it can lose a race
// or be cancelled by its task without keeping the timer alive.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

namespace sollan_common::context {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  explicit Deadline(Instant deadline) noexcept : deadline_(deadline) {}

  // The current monotonic time plus `duration`.
  static Deadline after(Clock::duration duration) { return Deadline(Clock::now() + duration); }

  Instant deadline() const noexcept { return deadline_; }

  // Whether `now` plus `margin` is strictly before the deadline: false exactly at the deadline.
  bool has_available(Clock::duration margin, Instant now = Clock::now()) const noexcept {
    return now + margin < deadline_;
  }

  // Completes once the deadline has passed: at once when it already has, else after a timer wait for the
  // time remaining. The instant is copied into the operation, so the awaitable may outlive this value. A
  // cancelled wait ends with boost::system::system_error (operation_aborted), as every Asio wait does.
  boost::asio::awaitable<void> as_future() const;

  friend bool operator==(const Deadline&, const Deadline&) = default;
  friend auto operator<=>(const Deadline&, const Deadline&) = default;

 private:
  Instant deadline_;
};

// Deadline { deadline: 5081.25s }: the instant as the time since the monotonic clock's origin.
void debug_fmt(std::string& out, const Deadline& deadline);

}  // namespace sollan_common::context
