/*
 * Tests how contexts from ContextFactory report to a dogstatsd UDP receiver. Each counter,
 * histogram, timer and leaf mark becomes one datagram prefixed with ostrel. and tagged with extra
 * tags, op, component, outcome and the instance tags. The datagrams are sent when the last
 * reference to the context goes. A ManualClock fixes the timer values, and a factory without an
 * address sends nothing. Environment parsing, the default deadline, construction errors and
 * request ids are covered too.
 */
#include "sollan_common/context/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ostrel_test_support/context.h"

namespace sollan_common::context {
namespace {

using namespace std::chrono_literals;
using ostrel_test_support::ManualClock;
using ostrel_test_support::UdpReceiver;
using Strings = std::vector<std::string>;

// The default environment splits into the stage, provider, region and cell tags listed in
// default_tags.
InstanceTags make_tags(std::string_view environment = "st.pr.re.ce") {
  auto tags = InstanceTags::create("svc", "hst", environment);
  if (!tags) ADD_FAILURE() << tags.error();
  return *tags;
}

// Any construction error is recorded as a test failure carrying the factory's message.
ContextFactory make_factory(std::optional<std::string_view> address, std::shared_ptr<const Clock> clock,
                            const InstanceTags& tags = make_tags()) {
  auto factory = ContextFactory::create(std::nullopt, address, tags, std::move(clock));
  if (!factory) ADD_FAILURE() << factory.error();
  return *factory;
}

constexpr const char* default_tags =
    "host:hst,service:svc,env:st.pr.re.ce,stage:st,provider:pr,region:re,cell:ce";

TEST(ContextFactory, ContextCompletesOnceWhenItsLastReferenceGoes) {
  UdpReceiver receiver;
  const auto clock = std::make_shared<ManualClock>();
  const ContextFactory factory = make_factory(receiver.address(), clock);
  auto context = factory.new_system_context("connection", "submit_requests");
  // A second reference keeps the context open, so resetting only the first must send nothing.
  auto shared = context;
  context->metrics().add_counter("client.read_side.timeouts", 0);
  clock->advance(20us);
  context.reset();
  EXPECT_TRUE(receiver.receive(0).empty());
  shared.reset();

  // The first argument to new_system_context becomes the component tag and the second the op tag,
  // yet op is listed first; these contexts report status:success and success:true.
  const std::string tags =
      std::string("|#op:submit_requests,component:connection,status:success,success:true,") + default_tags;
  // Both context timers read the 20us the clock advanced, and the counter is still sent with value
  // 0, gaining .count and the |c type.
  EXPECT_EQ(receiver.receive(3), (Strings{
                                     "ostrel.client.read_side.timeouts.count:0|c" + tags,
                                     "ostrel.remaining.micros:20|ms" + tags,
                                     "ostrel.request.micros:20|ms" + tags,
                                 }));
}

TEST(ContextFactory, ExtraTagsComeBeforeOpAndComponentAndLeafTimersShareTheClient) {
  UdpReceiver receiver;
  const auto clock = std::make_shared<ManualClock>();
  const ContextFactory factory = make_factory(receiver.address(), clock);
  const Strings extra{"extra:1"};
  {
    auto context = factory.new_system_context("raw_decoder", "decode_from", extra);
    LeafTimer leaf = context->metrics().new_leaf_timer("network.raw_decoder.decode_from");
    clock->advance(3us);
    leaf.mark_timer("read_buffer");
  }
  // Leaf timer datagrams carry the extra, op and component tags but no status or success tags.
  const std::string leaf_tags = std::string("|#extra:1,op:decode_from,component:raw_decoder,") + default_tags;
  const std::string context_tags =
      std::string("|#extra:1,op:decode_from,component:raw_decoder,status:success,success:true,") +
      default_tags;
  // Under its own name, the leaf timer reports remaining 0, request 3 and its read_buffer mark 3,
  // ahead of the context's own two timers.
  EXPECT_EQ(receiver.receive(5), (Strings{
                                     "ostrel.network.raw_decoder.decode_from.remaining:0|ms" + leaf_tags,
                                     "ostrel.network.raw_decoder.decode_from.request:3|ms" + leaf_tags,
                                     "ostrel.network.raw_decoder.decode_from.read_buffer:3|ms" + leaf_tags,
                                     "ostrel.remaining.micros:3|ms" + context_tags,
                                     "ostrel.request.micros:3|ms" + context_tags,
                                 }));
}

TEST(ContextFactory, NothingIsSentWithoutAStatsdAddress) {
  UdpReceiver receiver;
  const auto clock = std::make_shared<ManualClock>();
  const ContextFactory silent = make_factory(std::nullopt, clock);
  const ContextFactory addressed = make_factory(receiver.address(), clock);
  for (const ContextFactory* factory : {&silent, &addressed, &silent}) {
    auto context = factory->new_system_context("connection", "handle_responses");
    context->metrics().add_counter("client.read_side.timeouts", 1);
    context->metrics().add_histogram("h", 1.0);
    LeafTimer leaf = context->metrics().new_leaf_timer("leaf");
    leaf.mark_timer("mark");
  }
  // Only the addressed factory's activity: three leaf marks, a counter, two timers and a histogram.
  const Strings datagrams = receiver.receive(7);
  EXPECT_EQ(datagrams.size(), 7u);
  EXPECT_THAT(datagrams, ::testing::Each(::testing::EndsWith(default_tags)));
}

TEST(ContextFactory, ThreePartEnvironmentHasTheDefaultProvider) {
  UdpReceiver receiver;
  // Only three environment parts are given, so the provider tag falls back to aws while stage,
  // region and cell come from the parts. The steady clock serves because only the counter datagram
  // is checked.
  const ContextFactory factory = make_factory(receiver.address(), steady_clock(), make_tags("st.re.ce"));
  factory.new_system_context("c", "o")->metrics().add_counter("n", 1);
  const Strings datagrams = receiver.receive(3);
  ASSERT_FALSE(datagrams.empty());
  EXPECT_EQ(datagrams[0],
            "ostrel.n.count:1|c|#op:o,component:c,status:success,success:true,"
            "host:hst,service:svc,env:st.re.ce,stage:st,provider:aws,region:re,cell:ce");
}

TEST(ContextFactory, KeepsItsDefaultDeadline) {
  // Without a statsd address this factory sends nothing, so only the stored deadline is examined.
  const auto factory = ContextFactory::create(10s, std::nullopt, make_tags());
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->default_deadline(), std::optional<std::chrono::nanoseconds>(10s));
}

TEST(ContextFactory, ReportsWhyItCannotBeMade) {
  // An address without a port fails when the dogstatsd client is built.
  const auto factory = ContextFactory::create(std::nullopt, "no-port", make_tags());
  ASSERT_FALSE(factory);
  EXPECT_THAT(factory.error(), ::testing::StartsWith("Failed to create dogstatsd client: "));

  const auto tags = InstanceTags::create("svc", "hst", "a.b");
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error(),
            "Invalid environment format 'a.b'. Expected format: [stage].[provider.]region.cell");
}

TEST(Context, RequestIdIsAFreshVersion4Uuid) {
  const ContextFactory factory = make_factory(std::nullopt, steady_clock());
  const auto first = factory.new_system_context("c", "o");
  const auto second = factory.new_system_context("c", "o");
  // The third group must start with the version digit 4 and the fourth with one of 8, 9, a or b;
  // comparing the two ids checks that each context gets its own.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first->request_id(), uuid_v4)) << first->request_id();
  EXPECT_TRUE(std::regex_match(second->request_id(), uuid_v4)) << second->request_id();
  EXPECT_NE(first->request_id(), second->request_id());
}

}  // namespace
}  // namespace sollan_common::context
