/*
 * Checks what Metrics and its LeafTimer send to a UDP receiver, timed by a manual clock. Metrics
 * gathers counters, timers and histograms under its tags and sends them all when completed:
 * counters first, then timers, then histograms. Each name is lower-cased under the client's prefix
 * and given a suffix for its kind. A LeafTimer made from a Metrics sends its own marks when it is
 * completed or destroyed, once.
 */
#include "sollan_common/context/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "ostrel_test_support/context.h"

namespace sollan_common::context {
namespace {

using namespace std::chrono_literals;
using ostrel_test_support::ManualClock;
using ostrel_test_support::UdpReceiver;
using Strings = std::vector<std::string>;

// Metrics tagged like a context of component "c" and op "o", whose client sends to a receiver.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() {
    // The client is given the receiver's address, the name prefix "ostrel" and the tags appended
    // to every metric it sends; create returns an expected.
    auto made = DogStatsdClient::create(receiver.address(), "ostrel", {"host:h", "service:s"});
    if (!made) ADD_FAILURE() << made.error();
    client = *made;
  }

  UdpReceiver receiver;
  std::shared_ptr<DogStatsdClient> client;
  // A manual clock, so the durations sent are exactly the advances the test makes.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// Tags sent with a completed Metrics: its own, then status and success, then the client's.
constexpr const char* final_tags = "|#op:o,component:c,status:success,success:true,host:h,service:s";
// Tags sent with a leaf timer: the Metrics' own and the client's, with no status.
constexpr const char* leaf_tags = "|#op:o,component:c,host:h,service:s";

TEST_F(MetricsTest, CompletionSendsCountersThenTimersThenHistograms) {
  Metrics metrics({"op:o", "component:c"}, client, clock);
  metrics.add_counter("x", 2);
  metrics.add_counter("x", 2);
  metrics.add_counter("x", 5);
  clock->advance(1500us);
  metrics.mark_timer("phase");
  clock->advance(250us);
  metrics.mark_timer("phase");
  metrics.add_timer("Client.Foo", 3ms + 999ns);
  metrics.add_histogram("bytes", 1024.0);
  metrics.add_histogram("bytes", 0.5);
  clock->advance(40us);
  metrics.complete();

  const std::string tags = final_tags;
  // Counter x is summed to 2+2+5 = 9, and the 3 ms 999 ns timer is truncated to 3000 µs. Remaining
  // is the 40 µs since the last mark, and request is the whole 1500+250+40 = 1790 µs. Each mark
  // sends the interval since the previous one, 1500 then 250, and histograms keep every sample in
  // order.
  EXPECT_EQ(receiver.receive(8), (Strings{
                                     "ostrel.x.count:9|c" + tags,
                                     "ostrel.client.foo.micros:3000|ms" + tags,
                                     "ostrel.remaining.micros:40|ms" + tags,
                                     "ostrel.request.micros:1790|ms" + tags,
                                     "ostrel.phase.micros:1500|ms" + tags,
                                     "ostrel.phase.micros:250|ms" + tags,
                                     "ostrel.bytes.histogram:1024|h" + tags,
                                     "ostrel.bytes.histogram:0.5|h" + tags,
                                 }));
}

TEST_F(MetricsTest, NamesAreLowerCasedWithTheirKindsSuffix) {
  Metrics metrics({"op:o", "component:c"}, client, clock);
  metrics.add_counter("Client.Foo", 1);
  metrics.add_histogram("Client.Foo", 2.0);
  metrics.complete();
  const std::string tags = final_tags;
  // With no time passed, completion still sends remaining and request, both 0, and one name used
  // for two kinds goes out twice, told apart by suffix.
  EXPECT_EQ(receiver.receive(4), (Strings{
                                     "ostrel.client.foo.count:1|c" + tags,
                                     "ostrel.remaining.micros:0|ms" + tags,
                                     "ostrel.request.micros:0|ms" + tags,
                                     "ostrel.client.foo.histogram:2|h" + tags,
                                 }));
}

TEST_F(MetricsTest, SecondCompletionWithAClientPanics) {
  Metrics metrics({"op:o", "component:c"}, client, clock);
  metrics.complete();
  EXPECT_EQ(receiver.receive(2).size(), 2u);
  // The second completion panics before sending, so the receiver gets nothing more.
  try {
    metrics.complete();
    FAIL() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "assertion failed: !state.completed");
  }
  EXPECT_TRUE(receiver.receive(0).empty());
}

TEST_F(MetricsTest, RejectedMetricIsLoggedAndTheOthersStillGo) {
  log::LogCapture capture("error");
  Metrics metrics({"op:o", "component:c"}, client, clock);
  // The client refuses a counter with a 70000-character name; completion logs that one failure and
  // still sends the rest.
  const std::string huge(70000, 'y');
  metrics.add_counter(huge, 1);
  metrics.add_counter("z", 1);
  metrics.complete();
  const std::string tags = final_tags;
  EXPECT_EQ(receiver.receive(3), (Strings{
                                     "ostrel.z.count:1|c" + tags,
                                     "ostrel.remaining.micros:0|ms" + tags,
                                     "ostrel.request.micros:0|ms" + tags,
                                 }));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].target, "sollan_common::context");
  EXPECT_THAT(lines[0].message, ::testing::StartsWith("[nofs] failed to submit metric " + huge +
                                                      ".count to dogstatsd, skipping - err="));
  // The message goes on past `err=`, so the client's error text is included and not empty.
  EXPECT_GT(lines[0].message.size(),
            ("[nofs] failed to submit metric " + huge + ".count to dogstatsd, skipping - err=").size());
}

TEST_F(MetricsTest, LeafTimerSendsItsMarksWithTheTagsOfItsMetrics) {
  Metrics metrics({"op:o", "component:c"}, client, clock);
  // The leaf's name is lower-cased under the prefix. Its marks go out as `name.mark`, and it sends
  // remaining and request without the `.micros` suffix that Metrics uses.
  LeafTimer leaf = metrics.new_leaf_timer("A.b");
  clock->advance(100us);
  leaf.mark_timer("Read_Buffer");
  clock->advance(7us);
  leaf.mark_timer("Read_Buffer");
  clock->advance(3us);
  leaf.complete();
  const std::string tags = leaf_tags;
  // Remaining is 3, request is 100+7+3 = 110, and then each mark's interval follows in order.
  EXPECT_EQ(receiver.receive(4), (Strings{
                                     "ostrel.a.b.remaining:3|ms" + tags,
                                     "ostrel.a.b.request:110|ms" + tags,
                                     "ostrel.a.b.read_buffer:100|ms" + tags,
                                     "ostrel.a.b.read_buffer:7|ms" + tags,
                                 }));
  // A second complete on a leaf sends nothing and does not panic.
  leaf.complete();
  EXPECT_TRUE(receiver.receive(0).empty());
}

TEST_F(MetricsTest, LeafTimerCompletesOnceWhenDroppedAfterBeingMoved) {
  Metrics metrics({"op:o", "component:c"}, client, clock);
  {
    // The moved-from timer is destroyed without sending. The moved one sends when it is destroyed
    // at the end of the block, with the 5 µs that had passed.
    std::optional<LeafTimer> first(metrics.new_leaf_timer("leaf"));
    clock->advance(5us);
    LeafTimer moved(std::move(*first));
    first.reset();
    EXPECT_TRUE(receiver.receive(0).empty());
  }
  const std::string tags = leaf_tags;
  EXPECT_EQ(receiver.receive(2),
            (Strings{"ostrel.leaf.remaining:5|ms" + tags, "ostrel.leaf.request:5|ms" + tags}));
}

TEST_F(MetricsTest, LeafTimerRefusesTheReservedMarkName) {
  Metrics metrics({"op:o", "component:c"}, client, clock);
  LeafTimer leaf = metrics.new_leaf_timer("leaf");
  // Marking "REQUEST" panics, and the timer can still complete afterwards with its own two values.
  EXPECT_THROW(leaf.mark_timer("REQUEST"), Panic);
  leaf.complete();
  EXPECT_EQ(receiver.receive(2).size(), 2u);
}

}  // namespace
}  // namespace sollan_common::context
