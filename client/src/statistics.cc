/*
 * Sends counters, gauges and histograms to whichever Recorder is installed, and each call does
 * nothing while none is. An atomic flag lets calls skip the mutex when no recorder is present, and
 * each call works on its own shared copy, so the recorder can be swapped while calls are running.
 * MetricsCapture installs an in-memory collector for its lifetime, keying values by name and
 * labels. It puts the previous recorder back when it is destroyed.
 */
#include "ostrel_client/statistics.h"

#include <fmt/format.h>

#include <atomic>

namespace ostrel_client::statistics {

namespace {

// The flag lets the common case (no recorder) skip the lock.
std::atomic<bool> installed{false};
// Guards current_recorder; the installed flag is written only while this is held.
std::mutex recorder_mutex;
std::shared_ptr<Recorder> current_recorder;

// Returns a shared copy, so the recorder stays alive for the call even if install_recorder
// replaces it meanwhile.
std::shared_ptr<Recorder> recorder() {
  if (!installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(recorder_mutex);
  return current_recorder;
}

}  // namespace

// Installing null uninstalls the recorder. The previous recorder is returned so that it can be put
// back later.
std::shared_ptr<Recorder> install_recorder(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(recorder_mutex);
  installed.store(recorder != nullptr, std::memory_order_release);
  std::swap(current_recorder, recorder);
  return recorder;
}

void increment_counter(std::string_view name, std::uint64_t value, const Labels& labels) {
  if (auto target = recorder()) target->increment_counter(name, labels, value);
}

void set_gauge(std::string_view name, double value, const Labels& labels) {
  if (auto target = recorder()) target->set_gauge(name, labels, value);
}

// Gives nullopt when no recorder is installed. Otherwise the histogram keeps the recorder it
// captured, even after a later swap.
std::optional<Histogram> histogram(std::string_view name, Labels labels) {
  auto target = recorder();
  if (!target) return std::nullopt;
  return Histogram(std::move(target), std::string(name), std::move(labels));
}

// Records the elapsed time in whole microseconds, measured with the stored clock, and only if a
// histogram was obtained.
TimerMetric::~TimerMetric() {
  if (!histogram_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_() - start_);
  histogram_->record(static_cast<double>(elapsed.count()));
}

// Stores every value in maps keyed by the metric name plus its labels. Counters add up, gauges
// keep their last value, and histograms keep each sample in order.
class MetricsCapture::Collector final : public Recorder {
 public:
  void increment_counter(std::string_view name, const Labels& labels, std::uint64_t value) override {
    std::lock_guard lock(mutex_);
    counters_[key(name, labels)] += value;
  }
  void set_gauge(std::string_view name, const Labels& labels, double value) override {
    std::lock_guard lock(mutex_);
    gauges_[key(name, labels)] = value;
  }
  void record_histogram(std::string_view name, const Labels& labels, double value) override {
    std::lock_guard lock(mutex_);
    histograms_[key(name, labels)].push_back(value);
  }

  // Labels are written in the order given. For example, "req" with [(op,read),(fs,1)] gives
  // "req{op=read,fs=1}", and with no labels the key is just "req".
  static std::string key(std::string_view name, const Labels& labels) {
    std::string text(name);
    if (labels.empty()) return text;
    text.push_back('{');
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text.push_back(',');
      fmt::format_to(std::back_inserter(text), "{}={}", labels[i].first, labels[i].second);
    }
    text.push_back('}');
    return text;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> counters_;
  std::map<std::string, double> gauges_;
  std::map<std::string, std::vector<double>> histograms_;
};

// Captures that overlap must be destroyed in reverse order of creation, or the recorder that is
// put back will be a stale one.
MetricsCapture::MetricsCapture() : collector_(std::make_shared<Collector>()) {
  previous_ = install_recorder(collector_);
}

MetricsCapture::~MetricsCapture() {
  install_recorder(std::move(previous_));
}

// Each accessor returns a copy taken under the collector's mutex.
std::map<std::string, std::uint64_t> MetricsCapture::counters() const {
  std::lock_guard lock(collector_->mutex_);
  return collector_->counters_;
}

std::map<std::string, double> MetricsCapture::gauges() const {
  std::lock_guard lock(collector_->mutex_);
  return collector_->gauges_;
}

std::map<std::string, std::vector<double>> MetricsCapture::histograms() const {
  std::lock_guard lock(collector_->mutex_);
  return collector_->histograms_;
}

}  // namespace ostrel_client::statistics
