/*
 * Collects per-activity metrics and sends them to a DogStatsd client on completion. Metrics keeps
 * counters, timer durations and histogram samples in maps behind a lock, and complete drains them
 * under the suffixes ".count", ".micros" and ".histogram". LeafTimer records named intervals
 * between marks for one activity and sends them without a suffix, under its own name, when it is
 * completed or destroyed. Both add a REMAINING interval since the last mark and a REQUEST span
 * since creation, and neither sends anything when the client is null.
 */
#include "sollan_common/context/metrics.h"

#include <utility>

#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace sollan_common::context {
namespace {

constexpr std::string_view log_target = "sollan_common::context";

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

// The name a metric is sent under: `name` and `suffix` with ASCII capitals turned into small letters.
std::string metric_name(std::string_view name, std::string_view suffix) {
  std::string out;
  out.reserve(name.size() + suffix.size());
  out.append(name);
  out.append(suffix);
  // For example, "Read.Bytes" with ".count" becomes "read.bytes.count"; every other byte,
  // including non-ASCII ones, is copied unchanged.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::int64_t whole_micros(std::chrono::nanoseconds duration) {
  // duration_cast truncates toward zero, so 1999 ns is sent as 1.
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// A rejected metric is logged and skipped: reporting must never fail the activity it measures.
void report(std::string_view metric, const std::expected<void, std::string>& sent) {
  if (!sent) {
    OSTREL_LOG_ERROR(log_target, "[{}] failed to submit metric {} to dogstatsd, skipping - err={}", "nofs",
                     metric, sent.error());
  }
}

template <class Map>
typename Map::mapped_type& entry(Map& map, std::string_view name) {
  auto found = map.find(name);
  // A name not yet present starts from a value-initialised entry, which is a zero counter or an
  // empty list.
  if (found == map.end()) found = map.emplace(std::string(name), typename Map::mapped_type{}).first;
  return found->second;
}

}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  // One clock object, created on first use, is shared by every caller.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

LeafTimer::LeafTimer(std::string name, std::vector<std::string> tags, std::shared_ptr<DogStatsdClient> client,
                     std::shared_ptr<const Clock> clock)
    : name_(std::move(name)),
      tags_(std::move(tags)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      start_(clock_->now()),
      last_mark_(start_) {}

LeafTimer::LeafTimer(LeafTimer&& other) noexcept
    : name_(std::move(other.name_)),
      tags_(std::move(other.tags_)),
      client_(std::move(other.client_)),
      clock_(std::move(other.clock_)),
      start_(other.start_),
      last_mark_(other.last_mark_),
      marks_(std::move(other.marks_)),
      completed_(std::exchange(other.completed_, true)) {}

LeafTimer::~LeafTimer() {
  complete();
}

void LeafTimer::mark_timer(std::string_view name) {
  // REQUEST is kept for the whole-span entry that complete writes.
  if (name == "REQUEST") panic("LeafTimer {}: the mark name REQUEST is reserved", name_);
  const Instant now = clock_->now();
  // Each mark records the time since the previous mark, or since creation, not since the start.
  // Repeated marks with one name build a list of intervals.
  entry(marks_, name).push_back(now - last_mark_);
  last_mark_ = now;
}

void LeafTimer::complete() {
  if (completed_) return;
  completed_ = true;
  if (!client_) return;  // nothing is sent: the marks go with the timer
  mark_timer("REMAINING");
  // Example: a timer created at 0, marked "read" at 3 ms and completed at 5 ms sends name.read
  // 3000, name.remaining 2000 and name.request 5000, all in whole microseconds.
  marks_.insert_or_assign("REQUEST", std::vector<std::chrono::nanoseconds>{clock_->now() - start_});
  // The map is swapped out before sending, which leaves the timer empty.
  for (const auto& [mark, durations] : std::exchange(marks_, {})) {
    const std::string metric = metric_name(fmt::format("{}.{}", name_, mark), "");
    for (const auto duration : durations)
      report(metric, client_->timing(metric, whole_micros(duration), tags_));
  }
}

Metrics::Metrics(std::vector<std::string> tags, std::shared_ptr<DogStatsdClient> client,
                 std::shared_ptr<const Clock> clock)
    : tags_(std::move(tags)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      start_(clock_->now()),
      state_(State{.last_mark = start_}) {}

void Metrics::add_counter(std::string_view name, std::uint64_t value) {
  entry(state_.lock()->counters, name) += value;
}

void Metrics::add_timer(std::string_view name, std::chrono::nanoseconds duration) {
  entry(state_.lock()->timers, name).push_back(duration);
}

void Metrics::add_histogram(std::string_view name, double sample) {
  entry(state_.lock()->histograms, name).push_back(sample);
}

void Metrics::mark_timer(std::string_view name) {
  // The clock is read while the lock is held, so across threads each interval starts exactly where
  // the previous one ended.
  const auto state = state_.lock();
  const Instant now = clock_->now();
  entry(state->timers, name).push_back(now - state->last_mark);
  state->last_mark = now;
}

LeafTimer Metrics::new_leaf_timer(std::string_view name) const {
  return LeafTimer(std::string(name), tags_, client_, clock_);
}

void Metrics::complete() {
  // This early return also skips the REMAINING and REQUEST entries and the completed flag.
  if (!client_) return;  // nothing is sent: the tables go with the metrics
  mark_timer("REMAINING");
  // Only this report's copy of the tags gets the two success tags, so tags_ still goes unchanged
  // to leaf timers.
  std::vector<std::string> tags = tags_;
  tags.emplace_back("status:success");
  tags.emplace_back("success:true");
  add_timer("REQUEST", clock_->now() - start_);

  const auto state = state_.lock();
  // A second complete with a client panics here.
  if (state->completed) panic("assertion failed: !state.completed");
  state->completed = true;
  for (const auto& [name, sum] : std::exchange(state->counters, {})) {
    const std::string metric = metric_name(name, ".count");
    // Counter sums are sent as signed 64-bit counts.
    report(metric, client_->count(metric, static_cast<std::int64_t>(sum), tags));
  }
  for (const auto& [name, durations] : std::exchange(state->timers, {})) {
    const std::string metric = metric_name(name, ".micros");
    for (const auto duration : durations)
      report(metric, client_->timing(metric, whole_micros(duration), tags));
  }
  for (const auto& [name, samples] : std::exchange(state->histograms, {})) {
    const std::string metric = metric_name(name, ".histogram");
    for (const double sample : samples) report(metric, client_->histogram(metric, sample, tags));
  }
}

}  // namespace sollan_common::context
