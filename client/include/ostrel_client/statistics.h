#pragma once
// The client's counters, gauges and histograms ("client.cache.hits", "client.network.congestion_window",
// read-path timers). They reach nothing unless a recorder is installed: without one, a call costs one atomic
// load and allocates nothing. The add-on installs none; tests install a `MetricsCapture`.
// `TimerMetric` records its own lifetime, in microseconds, into a histogram when destroyed.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel_client::statistics {

// Labels in the order the caller gives them.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void increment_counter(std::string_view name, const Labels& labels, std::uint64_t value) = 0;
  virtual void set_gauge(std::string_view name, const Labels& labels, double value) = 0;
  virtual void record_histogram(std::string_view name, const Labels& labels, double value) = 0;
};

// Makes `recorder` the process's recorder (none: remove it) and gives back the one it replaces.
std::shared_ptr<Recorder> install_recorder(std::shared_ptr<Recorder> recorder);

void increment_counter(std::string_view name, std::uint64_t value = 1, const Labels& labels = {});
void set_gauge(std::string_view name, double value, const Labels& labels = {});

// A histogram bound to the recorder that was installed when the handle was made.
class Histogram {
 public:
  void record(double value) const { recorder_->record_histogram(name_, labels_, value); }

 private:
  friend std::optional<Histogram> histogram(std::string_view name, Labels labels);
  Histogram(std::shared_ptr<Recorder> recorder, std::string name, Labels labels)
      : recorder_(std::move(recorder)), name_(std::move(name)), labels_(std::move(labels)) {}

  std::shared_ptr<Recorder> recorder_;
  std::string name_;
  Labels labels_;
};

// None when no recorder is installed.
std::optional<Histogram> histogram(std::string_view name, Labels labels = {});

// Measures from its making to its destruction; records whole microseconds into the histogram, if any.
class TimerMetric {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();

  // `clock` is the monotonic clock; tests pass a fake one.
  explicit TimerMetric(std::optional<Histogram> histogram, Clock clock = &std::chrono::steady_clock::now)
      : histogram_(std::move(histogram)), clock_(clock), start_(clock_()) {}
  ~TimerMetric();
  TimerMetric(const TimerMetric&) = delete;
  TimerMetric& operator=(const TimerMetric&) = delete;

 private:
  std::optional<Histogram> histogram_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
};

// Installs itself as the recorder for its lifetime and keeps everything recorded; restores the previous
// recorder when destroyed. Keys are the name followed by the labels, e.g.
// "client.cache.hits{type=data_pages}".
class MetricsCapture {
 public:
  MetricsCapture();
  ~MetricsCapture();
  MetricsCapture(const MetricsCapture&) = delete;
  MetricsCapture& operator=(const MetricsCapture&) = delete;

  std::map<std::string, std::uint64_t> counters() const;
  std::map<std::string, double> gauges() const;
  std::map<std::string, std::vector<double>> histograms() const;

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<Recorder> previous_;
};

}  // namespace ostrel_client::statistics
