/*
 * Builds per-request Contexts and the factory that hands them out. ContextFactory::create turns
 * the instance tags into the default tags of one DogStatsd client, or keeps no client when no
 * address is given. Each new_system_context call then gives a fresh Context that shares that
 * client and clock. A Context owns a Metrics table and a random request id, and its destructor
 * completes the metrics, so the figures are sent when the last shared pointer to the Context goes
 * away.
 */
#include "sollan_common/context/context.h"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <utility>

#include "sollan_common/panic.h"

namespace sollan_common::context {
namespace {

std::string random_request_id() {
  // One generator per thread: it is not safe to share, and seeding it from the system on every request
  // would cost a system call each time.
  thread_local boost::uuids::random_generator_mt19937 generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

std::expected<InstanceTags, std::string> InstanceTags::create(std::string service, std::string host,
                                                              std::string_view environment) {
  auto parsed = environment::Environment::parse(environment);
  // An environment text that does not parse makes the whole call fail with the parser's message.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return InstanceTags(std::move(service), std::move(host), std::move(*parsed));
}

Context::Context(std::vector<std::string> tags, std::shared_ptr<DogStatsdClient> client,
                 std::shared_ptr<const Clock> clock)
    : metrics_(std::move(tags), std::move(client), std::move(clock)), request_id_(random_request_id()) {}

Context::~Context() {
  // A failure while completing the metrics cannot be returned from a destructor, so it ends the
  // process through fatal instead of propagating.
  try {
    metrics_.complete();
  } catch (const std::exception& error) {
    fatal("sollan_common::context", error.what());
  }
}

std::expected<ContextFactory, std::string> ContextFactory::create(
    std::optional<std::chrono::nanoseconds> default_deadline, std::optional<std::string_view> statsd_address,
    const InstanceTags& tags, std::shared_ptr<const Clock> clock) {
  // Without an address the factory keeps a null client, and Metrics::complete returns at once for
  // it, so contexts from such a factory send nothing.
  if (!statsd_address) return ContextFactory(default_deadline, nullptr, std::move(clock));
  const environment::Environment& environment = tags.environment();
  // Every metric from this client gets the prefix "ostrel." and carries these seven tags after any
  // per-call tags.
  auto client = DogStatsdClient::create(*statsd_address, "ostrel",
                                        {
                                            fmt::format("host:{}", tags.host()),
                                            fmt::format("service:{}", tags.service()),
                                            fmt::format("env:{}", environment.text()),
                                            fmt::format("stage:{}", environment.stage()),
                                            fmt::format("provider:{}", environment.provider()),
                                            fmt::format("region:{}", environment.region()),
                                            fmt::format("cell:{}", environment.cell()),
                                        });
  if (!client) return std::unexpected(fmt::format("Failed to create dogstatsd client: {}", client.error()));
  return ContextFactory(default_deadline, std::move(*client), std::move(clock));
}

std::shared_ptr<Context> ContextFactory::new_system_context(std::string_view component, std::string_view op,
                                                            std::span<const std::string> extra_tags) const {
  // The tags run in this order: the caller's extra tags, then op, then component. For example, op
  // "flush" and component "store" add "op:flush" and "component:store".
  std::vector<std::string> tags(extra_tags.begin(), extra_tags.end());
  tags.push_back(fmt::format("op:{}", op));
  tags.push_back(fmt::format("component:{}", component));
  return std::shared_ptr<Context>(new Context(std::move(tags), client_, clock_));
}

}  // namespace sollan_common::context
