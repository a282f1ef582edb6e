/*
 * Computes retry delays for exponential back-off. create rejects a negative or non-finite
 * multiplier and any negative duration. next_delay_at then maps an attempt number, an optional
 * deadline and the current time to the next delay, or to nullopt meaning stop retrying. The
 * arithmetic runs in double seconds through the local helpers, and only results that fit a
 * non-negative nanosecond count are returned.
 */
#include "sollan_common/retry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace sollan_common::retry {
namespace {

using std::chrono::nanoseconds;

// Nanoseconds that still fit in the signed 64-bit count of a duration.
constexpr double kMaxNanoseconds = 9.2e18;

double to_seconds(nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

std::optional<nanoseconds> to_duration(double seconds) {
  const double count = seconds * 1e9;
  // NaN fails every comparison, so the negated test rejects it along with negatives. An infinite
  // power from an uncapped multiplier fails the upper bound, which ends retrying.
  if (!(count >= 0) || count >= kMaxNanoseconds) return std::nullopt;
  return nanoseconds(std::llround(count));
}

// Uniform in [0, 1) from 52 random bits.
double unit_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return static_cast<double>(generator() >> 12) * 0x1p-52;
}

}  // namespace

std::expected<ExponentialBackoffStrategy, std::string> ExponentialBackoffStrategy::create(
    const ExponentialBackoffSettings& settings) {
  if (!std::isfinite(settings.multiplier) || settings.multiplier < 0) {
    return std::unexpected(
        fmt::format("back-off multiplier must be finite and not negative, got {}", settings.multiplier));
  }
  if (settings.base_delay < nanoseconds::zero()) {
    return std::unexpected(
        fmt::format("back-off base delay must not be negative, got {}ns", settings.base_delay.count()));
  }
  if (settings.cap && *settings.cap < nanoseconds::zero()) {
    return std::unexpected(fmt::format("back-off cap must not be negative, got {}ns", settings.cap->count()));
  }
  if (settings.margin && *settings.margin < nanoseconds::zero()) {
    return std::unexpected(
        fmt::format("back-off margin must not be negative, got {}ns", settings.margin->count()));
  }
  return ExponentialBackoffStrategy(settings);
}

std::optional<nanoseconds> ExponentialBackoffStrategy::next_delay_at(
    std::uint64_t attempt, std::optional<Clock::time_point> deadline, Clock::time_point now) const {
  // With a limit of 3, attempts 0 to 2 get a delay and attempt 3 stops.
  if (settings_.attempt_limit && attempt >= *settings_.attempt_limit) return std::nullopt;
  if (deadline) {
    if (now >= *deadline) return std::nullopt;
    // A 50ms margin with a deadline 40ms away stops here, before any delay is computed.
    if (settings_.margin && *settings_.margin >= *deadline - now) return std::nullopt;
  }

  // A zero base stays zero however large the power grows (0 * inf would be NaN).
  double seconds = 0;
  if (settings_.base_delay != nanoseconds::zero()) {
    seconds = std::pow(settings_.multiplier, static_cast<double>(attempt)) * to_seconds(settings_.base_delay);
  }
  if (settings_.cap) seconds = std::min(seconds, to_seconds(*settings_.cap));
  std::optional<nanoseconds> delay = to_duration(seconds);
  // Full jitter: a 0.5s delay and a draw of 0.4 give 0.2s, never more than the unjittered delay.
  if (delay && settings_.jitter) delay = to_duration(to_seconds(*delay) * unit_random());
  if (!delay) return std::nullopt;

  // A delay that would end at or past the deadline stops retrying rather than being shortened to
  // fit.
  if (deadline && *delay >= *deadline - now) return std::nullopt;
  return delay;
}

}  // namespace sollan_common::retry
