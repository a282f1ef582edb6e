/*
 * Tests of DogStatsdClient, which is created from a host:port address, a metric prefix and default
 * tags, and sends each metric as one text datagram to a UdpReceiver listening locally. Each
 * datagram reads prefix.name:value|type, followed by |# and comma-separated tags when there are
 * any. Each sending method returns a result that is false, with an error text, when the datagram
 * cannot be sent.
 */
#include "sollan_common/context/statsd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel_test_support/context.h"

namespace sollan_common::context {
namespace {

using ostrel_test_support::UdpReceiver;
using Strings = std::vector<std::string>;

// The receiver's own address, so datagrams land where receive() reads them.
std::shared_ptr<DogStatsdClient> make_client(const UdpReceiver& receiver, Strings default_tags) {
  auto client = DogStatsdClient::create(receiver.address(), "ostrel", std::move(default_tags));
  if (!client) ADD_FAILURE() << client.error();
  return *client;
}

TEST(DogStatsdClient, WritesOneMetricPerDatagramWithMetricTagsBeforeDefaultTags) {
  UdpReceiver receiver;
  const auto client = make_client(receiver, {"host:h", "service:s"});
  const Strings tags{"op:o", "component:c"};
  ASSERT_TRUE(client->count("a.count", 9, tags));
  ASSERT_TRUE(client->timing("a.micros", 1500, tags));
  ASSERT_TRUE(client->histogram("a.histogram", 0.5, {}));
  // Metric tags come first, then the defaults; the types are c for count, ms for timing and h for
  // histogram.
  EXPECT_EQ(receiver.receive(3), (Strings{
                                     "ostrel.a.count:9|c|#op:o,component:c,host:h,service:s",
                                     "ostrel.a.micros:1500|ms|#op:o,component:c,host:h,service:s",
                                     "ostrel.a.histogram:0.5|h|#host:h,service:s",
                                 }));
}

TEST(DogStatsdClient, OmitsTheTagSectionWithoutTags) {
  UdpReceiver receiver;
  const auto client = make_client(receiver, {});
  ASSERT_TRUE(client->count("n", -3, {}));
  EXPECT_EQ(receiver.receive(1), (Strings{"ostrel.n:-3|c"}));
}

TEST(DogStatsdClient, HistogramValuesAreTheShortestRoundTripText) {
  UdpReceiver receiver;
  const auto client = make_client(receiver, {});
  // Each value is written with the fewest digits that read back as the same double, so 0.1 stays
  // 0.1 and 1e21 switches to exponent form.
  const std::pair<double, const char*> cases[] = {
      {1024.0, "1024"},           {0.5, "0.5"},     {0.1, "0.1"},
      {123456.789, "123456.789"}, {-2.25, "-2.25"}, {1e21, "1e+21"},
  };
  Strings expected;
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(client->histogram("h", value, {}));
    expected.push_back(std::string("ostrel.h:") + text + "|h");
  }
  EXPECT_EQ(receiver.receive(expected.size()), expected);
}

TEST(DogStatsdClient, AppendsTheVersionFromTheEnvironment) {
  UdpReceiver receiver;
  // DD_VERSION is read while create runs: it is unset again before anything is sent, yet the
  // version tag still follows the default tags.
  ASSERT_EQ(::setenv("DD_VERSION", "1.2.3", 1), 0);
  auto client = DogStatsdClient::create(receiver.address(), "ostrel", {"host:h"});
  ::unsetenv("DD_VERSION");
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->count("n", 1, {}));
  EXPECT_EQ(receiver.receive(1), (Strings{"ostrel.n:1|c|#host:h,version:1.2.3"}));
}

TEST(DogStatsdClient, RefusesAddressesItCannotUse) {
  // In order: no port, an empty port, an empty host, an empty bracketed host and a non-numeric
  // port; each error must quote the address.
  for (const char* address : {"127.0.0.1", "127.0.0.1:", ":8125", "[]:8125", "127.0.0.1:statsd"}) {
    SCOPED_TRACE(address);
    const auto client = DogStatsdClient::create(address, "ostrel", {});
    EXPECT_FALSE(client);
    if (client) continue;
    EXPECT_NE(client.error().find(address), std::string::npos) << client.error();
  }
}

TEST(DogStatsdClient, ReportsADatagramTheSocketRejects) {
  UdpReceiver receiver;
  const auto client = make_client(receiver, {});
  // A 70000-byte name cannot fit in one UDP datagram, whose length is limited to 65535 bytes, so
  // the send fails and the receiver gets nothing.
  const auto sent = client->count(std::string(70000, 'x'), 1, {});
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().empty());
  EXPECT_TRUE(receiver.receive(0).empty());
}

}  // namespace
}  // namespace sollan_common::context
