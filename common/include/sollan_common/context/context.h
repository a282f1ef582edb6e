#pragma once
// Per-activity request contexts of the network layer. A `ContextFactory`, made once per client, hands out
// `Context`s that carry a random request id and the `Metrics` of one activity; dropping the last reference
// to a context completes its metrics, which are sent as DogStatsD datagrams (namespace "ostrel") only when
// the factory was given a statsd address.
//
// Context: live (shared by the tasks of one activity) -> completed, exactly once, when its last reference
// goes. Its holders record on `metrics()` but never complete them themselves.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sollan_common/context/metrics.h"
#include "sollan_common/context/statsd.h"
#include "sollan_common/environment.h"

namespace sollan_common::context {

// The service, host and deployment environment that tag every metric of a client.
class InstanceTags {
 public:
  // Fails with the environment parser's text when `environment` does not parse.
  static std::expected<InstanceTags, std::string> create(std::string service, std::string host,
                                                         std::string_view environment);

  const std::string& service() const noexcept { return service_; }
  const std::string& host() const noexcept { return host_; }
  const environment::Environment& environment() const noexcept { return *environment_; }

 private:
  InstanceTags(std::string service, std::string host,
               std::shared_ptr<const environment::Environment> environment)
      : service_(std::move(service)), host_(std::move(host)), environment_(std::move(environment)) {}

  std::string service_;
  std::string host_;
  std::shared_ptr<const environment::Environment> environment_;
};

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Completes the metrics (a panic there is fatal: a destructor cannot pass it on).
  ~Context();

  // The hyphenated lower-case text of a random version-4 UUID.
  const std::string& request_id() const noexcept { return request_id_; }
  Metrics& metrics() noexcept { return metrics_; }

 private:
  friend class ContextFactory;
  Context(std::vector<std::string> tags, std::shared_ptr<DogStatsdClient> client,
          std::shared_ptr<const Clock> clock);

  Metrics metrics_;
  const std::string request_id_;
};

// Cheap to copy: copies share the statsd client.
class ContextFactory {
 public:
  // Without `statsd_address` no client is made and contexts complete without sending anything. With one,
  // the client sends to it with the instance tags as default tags; failing to make it is the error
  // "Failed to create dogstatsd client: " and the reason. `clock` is where metrics read the time.
  static std::expected<ContextFactory, std::string> create(
      std::optional<std::chrono::nanoseconds> default_deadline,
      std::optional<std::string_view> statsd_address, const InstanceTags& tags,
      std::shared_ptr<const Clock> clock = steady_clock());

  // A context tagged with `extra_tags`, then "op:<op>" and "component:<component>".
  std::shared_ptr<Context> new_system_context(std::string_view component, std::string_view op,
                                              std::span<const std::string> extra_tags = {}) const;

  // Whether contexts send their metrics anywhere (a statsd address was given). Without that, callers on
  // hot paths make no context at all: its tags, request id and metrics would be built for nothing.
  bool sends_metrics() const noexcept { return client_ != nullptr; }

  // Kept for callers that want a request deadline by default; the factory itself never applies it.
  std::optional<std::chrono::nanoseconds> default_deadline() const noexcept { return default_deadline_; }

 private:
  ContextFactory(std::optional<std::chrono::nanoseconds> default_deadline,
                 std::shared_ptr<DogStatsdClient> client, std::shared_ptr<const Clock> clock)
      : default_deadline_(default_deadline), client_(std::move(client)), clock_(std::move(clock)) {}

  std::optional<std::chrono::nanoseconds> default_deadline_;
  std::shared_ptr<DogStatsdClient> client_;  // none without a statsd address
  std::shared_ptr<const Clock> clock_;
};

}  // namespace sollan_common::context
