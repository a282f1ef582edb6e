/*
 * Tests of ExponentialBackoffStrategy, which create builds from ExponentialBackoffSettings,
 * returning either a strategy or an error text. The delay for attempt n is base_delay times
 * multiplier to the n, cut to the cap and optionally jittered. No delay is given once a deadline
 * would be reached or the attempt limit is passed. next_delay_at takes the current time as an
 * argument, so the deadline cases are exact; next_delay, also reachable through the RetryStrategy
 * interface, reads Clock itself.
 */
#include "sollan_common/retry.h"

#include <gtest/gtest.h>

#include <limits>

namespace sollan_common::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The strategy between attempts of a network request.
ExponentialBackoffSettings request_settings() {
  // No attempt limit and no jitter, so each delay is exact: 100 ms, doubled per attempt, up to 1
  // s.
  return {.attempt_limit = std::nullopt,
          .base_delay = 100ms,
          .cap = 1s,
          .margin = 200us,
          .multiplier = 2.0,
          .jitter = false};
}

// create's result converts to false on invalid settings and carries the reason in error(); such a
// failure is recorded against the calling test.
ExponentialBackoffStrategy make(const ExponentialBackoffSettings& settings) {
  auto strategy = ExponentialBackoffStrategy::create(settings);
  EXPECT_TRUE(strategy) << strategy.error();
  return *strategy;
}

TEST(ExponentialBackoff, DelaysDoubleUpToTheCapAndStopBeforeTheDeadline) {
  const auto strategy = make(request_settings());
  // A fixed point on the clock, passed to next_delay_at, so the deadline cases do not depend on
  // when the test runs.
  const Clock::time_point now{1h};
  const struct {
    std::uint64_t attempt;
    std::optional<nanoseconds> until_deadline;  // none: no deadline
    // Empty when the strategy gives up instead of waiting. With the settings above, attempt 4
    // gives 100 ms × 2^4 = 1600 ms, which is cut to the 1 s cap.
    std::optional<nanoseconds> expected;
  } cases[] =
      {
          {0, std::nullopt, 100ms}, {1, std::nullopt, 200ms}, {2, std::nullopt, 400ms},
          {3, std::nullopt, 800ms}, {4, std::nullopt, 1s},    {40, std::nullopt, 1s},
          {5000, std::nullopt, 1s},  // the power overflows to infinity; the cap still holds
          {0, 1h, 100ms},           {0, 150us, std::nullopt},  // inside the margin
          {0, 200us, std::nullopt},                            // exactly the margin
          {0, 0ns, std::nullopt},                              // deadline now
          {0, -1s, std::nullopt},                              // deadline passed
          {1, 300ms, 200ms},        {2, 300ms, std::nullopt},  // 400 ms would overrun: give up rather than
                                                               // shorten the wait
          {1, 200ms, std::nullopt},  // a wait ending exactly at the deadline is not before it
          {1, 200ms + 1ns, 200ms},
      };
  for (const auto& c : cases) {
    // A negative offset puts the deadline in the past.
    const std::optional<Clock::time_point> deadline =
        c.until_deadline ? std::optional(now + *c.until_deadline) : std::nullopt;
    EXPECT_EQ(strategy.next_delay_at(c.attempt, deadline, now), c.expected)
        << "attempt " << c.attempt << ", deadline in " << (c.until_deadline ? c.until_deadline->count() : -1)
        << "ns";
  }
}

// With a limit of 3, attempts 0 to 2 get a delay and attempts 3 and 4 get none; attempts count
// from 0.
TEST(ExponentialBackoff, AttemptLimitAndRounding) {
  auto settings = request_settings();
  settings.attempt_limit = 3;
  const auto limited = make(settings);
  EXPECT_EQ(limited.next_delay(2, std::nullopt), 400ms);
  EXPECT_EQ(limited.next_delay(3, std::nullopt), std::nullopt);
  EXPECT_EQ(limited.next_delay(4, std::nullopt), std::nullopt);

  // 1.5^n * 1 µs is rounded to the nearest nanosecond: 1.5, 2.25, 3.375 µs.
  const auto fractional = make({.base_delay = 1us, .multiplier = 1.5});
  EXPECT_EQ(fractional.next_delay(1, std::nullopt), 1500ns);
  EXPECT_EQ(fractional.next_delay(2, std::nullopt), 2250ns);
  EXPECT_EQ(fractional.next_delay(3, std::nullopt), 3375ns);

  // Without a cap the delay eventually cannot be represented: stop instead of overflowing.
  const auto uncapped = make({.base_delay = 1s, .multiplier = 10.0});
  EXPECT_EQ(uncapped.next_delay(3, std::nullopt), 1000s);
  // 1 s × 10^20 is 10^29 ns, far beyond the roughly 9.2 × 10^18 that a 64-bit nanosecond count can
  // hold.
  EXPECT_EQ(uncapped.next_delay(20, std::nullopt), std::nullopt);
  // A zero base gives zero even at attempt 5000, where the power itself is infinite.
  EXPECT_EQ(make({.base_delay = 0ns, .multiplier = 2.0}).next_delay(5000, std::nullopt), 0ns);
}

TEST(ExponentialBackoff, JitterScalesDownWithinTheDelay) {
  auto settings = request_settings();
  settings.jitter = true;
  const auto strategy = make(settings);
  bool varied = false;
  std::optional<nanoseconds> first;
  for (int i = 0; i < 200; ++i) {
    // Without jitter, attempt 3 would be 800 ms; each jittered draw must lie in [0, 800 ms).
    const auto delay = strategy.next_delay(3, std::nullopt);
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, 0ns);
    EXPECT_LT(*delay, 800ms);
    // Compares each draw with the previous one; a single change among the 200 draws is enough.
    if (first && *first != *delay) varied = true;
    first = delay;
  }
  EXPECT_TRUE(varied);
}

TEST(ExponentialBackoff, RejectsSettingsThatGiveNoSensibleDelay) {
  const ExponentialBackoffSettings invalid[] = {
      {.base_delay = 1ms, .multiplier = -2.0},
      {.base_delay = 1ms, .multiplier = std::numeric_limits<double>::quiet_NaN()},
      {.base_delay = 1ms, .multiplier = std::numeric_limits<double>::infinity()},
      {.base_delay = -1ms, .multiplier = 2.0},
      {.base_delay = 1ms, .cap = -1ms, .multiplier = 2.0},
      {.base_delay = 1ms, .margin = -1ms, .multiplier = 2.0},
  };
  for (const auto& settings : invalid) {
    // The multiplier is printed to tell which entry was wrongly accepted; the last three entries
    // share 2.0 and differ only in base, cap or margin.
    EXPECT_FALSE(ExponentialBackoffStrategy::create(settings)) << settings.multiplier;
  }
  // The error text quotes the value that was rejected.
  EXPECT_EQ(ExponentialBackoffStrategy::create({.base_delay = 1ms, .multiplier = -2.0}).error(),
            "back-off multiplier must be finite and not negative, got -2");
}

TEST(ExponentialBackoff, UsesTheMonotonicClockThroughTheInterface) {
  const auto strategy = make(request_settings());
  const RetryStrategy& retry = strategy;
  // Deadlines come from Clock::now(), the clock the interface reads, so an hour ahead leaves room
  // for 200 ms, and one millisecond behind leaves no delay at all.
  EXPECT_EQ(retry.next_delay(1, Clock::now() + 1h), 200ms);
  EXPECT_EQ(retry.next_delay(0, Clock::now() - 1ms), std::nullopt);
}

}  // namespace
}  // namespace sollan_common::retry
