#pragma once
// The metrics of one request context: counters, timers and histograms that the tasks sharing the context
// record, sent once in DogStatsD form when the context completes, and only when a statsd client is
// configured. A `LeafTimer` is a named timer with marks that one task owns inside a context.
//
// Metrics: recording -> completed (`complete`, run once by the owning context; nothing records after it).
// LeafTimer: running -> completed (`complete` or destruction; completing again does nothing; a moved-from
// timer counts as completed).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sollan_common/context/statsd.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::context {

// Where metrics read the monotonic time: tests substitute a clock that they move by hand.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The process's monotonic clock.
std::shared_ptr<const Clock> steady_clock();

class LeafTimer {
 public:
  using Instant = Clock::Instant;

  // `tags` are sent with every mark; `client` may be null, and then completion sends nothing.
  LeafTimer(std::string name, std::vector<std::string> tags, std::shared_ptr<DogStatsdClient> client,
            std::shared_ptr<const Clock> clock);
  LeafTimer(LeafTimer&& other) noexcept;
  LeafTimer& operator=(LeafTimer&&) = delete;
  ~LeafTimer();

  // Appends the time since the previous mark (or creation) under `name`. "REQUEST" is reserved for the
  // whole lifetime and panics.
  void mark_timer(std::string_view name);

  // Marks "REMAINING", records "REQUEST" as the whole lifetime and sends every duration of every mark as a
  // timing "<leaf>.<mark>" in whole microseconds, lower-cased. Does nothing when already completed.
  void complete();

 private:
  std::string name_;
  std::vector<std::string> tags_;
  std::shared_ptr<DogStatsdClient> client_;
  std::shared_ptr<const Clock> clock_;
  Instant start_;
  Instant last_mark_;
  std::map<std::string, std::vector<std::chrono::nanoseconds>, std::less<>> marks_;
  bool completed_ = false;
};

class Metrics {
 public:
  using Instant = Clock::Instant;

  // `tags` are "key:value" texts sent with every metric; `client` may be null, and then completion sends
  // nothing and the tables are simply released.
  Metrics(std::vector<std::string> tags, std::shared_ptr<DogStatsdClient> client,
          std::shared_ptr<const Clock> clock);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void add_counter(std::string_view name, std::uint64_t value);
  void add_timer(std::string_view name, std::chrono::nanoseconds duration);
  void add_histogram(std::string_view name, double sample);
  // Appends the time since the previous mark (or the start) under `name`.
  void mark_timer(std::string_view name);
  // A leaf timer carrying a copy of these metrics' tags and their client.
  LeafTimer new_leaf_timer(std::string_view name) const;

  // Marks "REMAINING", records "REQUEST" as the time since the start, and with a client sends and empties
  // the counters (".count", the sum of the added values), the timers (".micros", one timing per duration)
  // and the histograms (".histogram", one value per sample), each tagged with these tags followed by
  // "status:success" and "success:true". A second completion with a client panics.
  void complete();

 private:
  struct State {
    Instant last_mark;
    bool completed = false;
    std::map<std::string, std::uint64_t, std::less<>> counters;  // the sum of the added values
    std::map<std::string, std::vector<std::chrono::nanoseconds>, std::less<>> timers;
    std::map<std::string, std::vector<double>, std::less<>> histograms;
  };

  const std::vector<std::string> tags_;
  const std::shared_ptr<DogStatsdClient> client_;
  const std::shared_ptr<const Clock> clock_;
  const Instant start_;
  sync::Mutex<State> state_;
};

}  // namespace sollan_common::context
