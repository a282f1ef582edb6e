/*
 * Tests the metrics functions. Counters, gauges and histograms go nowhere unless a MetricsCapture
 * is live. A capture sums counters under name-plus-labels keys, keeps the last gauge value and
 * lists histogram samples, and nested captures hand recording back to the outer one. TimerMetric
 * is checked against a fake clock.
 */
#include "ostrel_client/statistics.h"

#include <gtest/gtest.h>

namespace ostrel_client::statistics {
namespace {

// Metrics sent with no capture are dropped, not buffered: a capture made afterwards sees none of
// them.
TEST(Metrics, ReachNothingWithoutARecorder) {
  increment_counter("client.crc_errors");
  set_gauge("client.network.congestion_window", 4.0);
  EXPECT_EQ(histogram("client.operations.read.getattr_us"), std::nullopt);

  MetricsCapture capture;
  EXPECT_TRUE(capture.counters().empty());
  EXPECT_TRUE(capture.gauges().empty());
}

// Counters add per key, so 1 and 2 under the same labels give 3, with labels rendered as
// {key=value,...} in the order given. The gauge keeps its last value, 3.
TEST(Metrics, CaptureSeesCountersGaugesAndHistogramsWithLabelsInOrder) {
  MetricsCapture capture;
  increment_counter("client.cache.hits", 1, {{"source", "read"}, {"type", "data_pages"}});
  increment_counter("client.cache.hits", 2, {{"source", "read"}, {"type", "data_pages"}});
  increment_counter("client.crc_errors");
  set_gauge("client.network.congestion_window", 8.0);
  set_gauge("client.network.congestion_window", 3.0);
  auto handle = histogram("client.operations.read.cache_read_us");
  ASSERT_TRUE(handle);
  handle->record(12.0);

  EXPECT_EQ(capture.counters(),
            (std::map<std::string, std::uint64_t>{{"client.cache.hits{source=read,type=data_pages}", 3},
                                                  {"client.crc_errors", 1}}));
  EXPECT_EQ(capture.gauges(), (std::map<std::string, double>{{"client.network.congestion_window", 3.0}}));
  EXPECT_EQ(capture.histograms(),
            (std::map<std::string, std::vector<double>>{{"client.operations.read.cache_read_us", {12.0}}}));
}

// Only the innermost capture records; once inner is gone, outer receives b and never sees a.
TEST(Metrics, CaptureRestoresThePreviousRecorder) {
  MetricsCapture outer;
  {
    MetricsCapture inner;
    increment_counter("a");
    EXPECT_EQ(inner.counters().at("a"), 1u);
  }
  increment_counter("b");
  EXPECT_EQ(outer.counters(), (std::map<std::string, std::uint64_t>{{"b", 1}}));
}

// Shared across cases and never reset, so each timer starts where the previous timer's lifetime
// ended.
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point read_fake_clock() {
  return fake_now;
}

// Elapsed time is truncated to whole microseconds: 1999 ns records 1, and 1.5 s records 1500000.
TEST(TimerMetric, RecordsWholeMicrosecondsWhenDestroyed) {
  MetricsCapture capture;
  const struct {
    std::chrono::nanoseconds lived;
    double recorded;
  } cases[] = {
      {std::chrono::milliseconds(1500), 1500000.0},
      {std::chrono::nanoseconds(1999), 1.0},
      {std::chrono::nanoseconds(0), 0.0},
  };
  std::vector<double> expected;
  for (const auto& c : cases) {
    {
      TimerMetric timer(histogram("client.operations.read.getattr_us"), &read_fake_clock);
      fake_now += c.lived;
    }
    expected.push_back(c.recorded);
  }
  EXPECT_EQ(capture.histograms().at("client.operations.read.getattr_us"), expected);
}

// The handle was requested before any capture existed, so it is empty and the timer has nowhere to
// record, even with a capture live.
TEST(TimerMetric, WithoutAHistogramRecordsNothing) {
  std::optional<Histogram> none = histogram("client.operations.read.getattr_us");
  MetricsCapture capture;
  { TimerMetric timer(none); }
  EXPECT_TRUE(capture.histograms().empty());
}

}  // namespace
}  // namespace ostrel_client::statistics
