#pragma once
// How long to wait before retrying a failed attempt: the `RetryStrategy` interface and its exponential
// back-off implementation, which gives up when the attempts run out or the next wait would not end
// before the request's deadline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace sollan_common::retry {

using Clock = std::chrono::steady_clock;

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;

  // The wait before the next attempt, or none when the caller must stop retrying. `attempt` counts the
  // delays already taken: 0 after the first failure, one higher on each later call.
  virtual std::optional<std::chrono::nanoseconds> next_delay(
      std::uint64_t attempt, std::optional<Clock::time_point> deadline) const = 0;
};

struct ExponentialBackoffSettings {
  std::optional<std::uint64_t> attempt_limit;
  std::chrono::nanoseconds base_delay{0};
  std::optional<std::chrono::nanoseconds> cap;
  // The time that must remain before a deadline for a further attempt to be worth making.
  std::optional<std::chrono::nanoseconds> margin;
  double multiplier = 1.0;
  // Scales each delay by a uniform random factor in [0, 1).
  bool jitter = false;
};

// Delay for attempt n: base_delay * multiplier^n, at most `cap`, rounded to the nanosecond.
class ExponentialBackoffStrategy final : public RetryStrategy {
 public:
  // Rejects settings that could give a negative or undefined delay: a negative base delay, cap or
  // margin, or a multiplier that is negative or not a finite number.
  static std::expected<ExponentialBackoffStrategy, std::string> create(
      const ExponentialBackoffSettings& settings);

  std::optional<std::chrono::nanoseconds> next_delay(
      std::uint64_t attempt, std::optional<Clock::time_point> deadline) const override {
    return next_delay_at(attempt, deadline, Clock::now());
  }

  // `next_delay` with the current time given, so tests need no clock. A delay too large to represent
  // (only possible without a cap) means stop.
  std::optional<std::chrono::nanoseconds> next_delay_at(std::uint64_t attempt,
                                                        std::optional<Clock::time_point> deadline,
                                                        Clock::time_point now) const;

 private:
  explicit ExponentialBackoffStrategy(const ExponentialBackoffSettings& settings) : settings_(settings) {}

  ExponentialBackoffSettings settings_;
};

}  // namespace sollan_common::retry
