/*
 * Builds a region from three kinds of input, a provider-region text, a dotted environment text or
 * explicit host names, and resolves the control server through a fake resolver. A region text
 * implies the prod stage and a cell that depends on the region. An environment text gives the
 * stage and cell and may leave out the provider, which is then filled with a default. Host names
 * are looked up only when they are not numeric, and the first answer is taken. The last tests
 * cover the address text helpers that parse literals, extract hosts and split host from port.
 */
#include "ostrel_client/region.h"

#include <gtest/gtest.h>

#include "ostrel_client/resolver.h"
#include "ostrel_test_support/fake_resolver.h"

namespace ostrel_client::region {
namespace {

using ostrel_test_support::FakeResolver;

// Every derived mount host of the cases below resolves; lookups of other names fail.
class RegionTest : public ::testing::Test {
 protected:
  RegionTest() {
    // Registers, with the same two addresses each, every mount host that the success cases derive.
    // Any other name fails lookup, and the malformed and unresolvable cases rely on that.
    for (const char* host :
         {"mount.green.us-east-1.aws.prod.ostrel.cloud", "mount.blue.us-central1.gcp.prod.ostrel.cloud",
          "mount.green.europe-west1.gcp.prod.ostrel.cloud", "mount.c1.us-west-2.aws.staging.ostrel.cloud",
          "mount.c2.us-central1.gcp.staging.ostrel.cloud", "mount.c.r.integration.s.ostrel.cloud",
          "mount...aws..ostrel.cloud"}) {
      resolver.add(host, {"10.1.2.3", "10.1.2.4"});
    }
  }
  FakeResolver resolver;
};

TEST_F(RegionTest, RegionTextNamesProviderRegionAndCell) {
  const struct {
    const char* text;
    const char* provider;
    const char* region;
    const char* cell;
  } cases[] = {
      {"aws-us-east-1", "aws", "us-east-1", "green"},
      {"gcp-us-central1", "gcp", "us-central1", "blue"},
      {"gcp-europe-west1", "gcp", "europe-west1", "green"},
  };
  // Each text splits at its first hyphen into a provider and the rest as the region. The stage is
  // prod in every row, and the cell follows from the region rather than from the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto region = Region::try_from_region(c.text, resolver);
    EXPECT_TRUE(region) << region.error();
    if (!region) continue;
    EXPECT_EQ(region->provider(), c.provider);
    EXPECT_EQ(region->region(), c.region);
    EXPECT_EQ(region->stage(), "prod");
    EXPECT_EQ(region->cell(), c.cell);
  }
  auto region = Region::try_from_region("aws-us-east-1", resolver);
  // The control server is the derived mount host on port 8100 and the TLS name is the matching
  // data host. The resolved address is the fake's first answer with that port.
  EXPECT_EQ(region->get_control_server(), "mount.green.us-east-1.aws.prod.ostrel.cloud:8100");
  EXPECT_EQ(region->get_tls_hostname(), "data.green.us-east-1.aws.prod.ostrel.cloud");
  EXPECT_EQ(resolver::to_string(region->control_server_address()), "10.1.2.3:8100");
}

TEST_F(RegionTest, EnvironmentTextNamesStageProviderRegionAndCell) {
  const struct {
    const char* text;
    const char* stage;
    const char* provider;
    const char* region;
    const char* cell;
  } cases[] = {
      {"staging.us-west-2.c1", "staging", "aws", "us-west-2", "c1"},
      {"staging.gcp.us-central1.c2", "staging", "gcp", "us-central1", "c2"},
      {"s.integration.r.c", "s", "integration", "r", "c"},
      {"..", "", "aws", "", ""},
  };
  // Four parts read as stage, provider, region and cell, and three parts as stage, region and cell
  // with the default provider. So ".." gives three empty parts and still succeeds, because its
  // derived host is registered. A four-part text accepts "integration" as the provider here,
  // though the region form refuses it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto region = Region::try_from_environment(c.text, resolver);
    EXPECT_TRUE(region) << region.error();
    if (!region) continue;
    EXPECT_EQ(region->stage(), c.stage);
    EXPECT_EQ(region->provider(), c.provider);
    EXPECT_EQ(region->region(), c.region);
    EXPECT_EQ(region->cell(), c.cell);
  }
}

TEST_F(RegionTest, RefusesMalformedTexts) {
  const struct {
    bool environment;
    const char* text;
    const char* error;
  } cases[] = {
      {false, "awsuseast1",
       "Invalid region format 'awsuseast1'. Expected format: provider-region (e.g., aws-us-east-1)"},
      {false, "AWS-us-east-1", "Unsupported provider 'AWS'. Supported providers: aws, gcp"},
      {false, "integration-r", "Unsupported provider 'integration'. Supported providers: aws, gcp"},
      {false, "aws-eu-nowhere-1",
       "Invalid control server address mount.green.eu-nowhere-1.aws.prod.ostrel.cloud:8100: failed to lookup "
       "address "
       "information: Name or service not known"},
      {true, "a.b", "Invalid environment format 'a.b'. Expected format: [stage].[provider.]region.cell"},
      {true, "a.b.c.d.e",
       "Invalid environment format 'a.b.c.d.e'. Expected format: [stage].[provider.]region.cell"},
      {true, "staging.azure.r.c", "Unsupported provider 'azure'. Supported providers: aws, gcp"},
  };
  // A region text needs a hyphen and a supported provider in exact case, and a well-formed one
  // whose derived host does not resolve fails with the lookup error. An environment text needs
  // three or four parts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto region = c.environment ? Region::try_from_environment(c.text, resolver)
                                : Region::try_from_region(c.text, resolver);
    EXPECT_FALSE(region);
    if (!region) {
      EXPECT_EQ(region.error(), c.error);
    }
  }
}

TEST_F(RegionTest, ExplicitHostNamesAreUsedAsGiven) {
  // The numeric control server is parsed as it is, so the resolver records no lookup, and the
  // provider reads custom.
  auto region = Region::try_from_hostnames("127.0.0.1:9000", "data.example.test", resolver);
  ASSERT_TRUE(region) << region.error();
  EXPECT_EQ(region->get_control_server(), "127.0.0.1:9000");
  EXPECT_EQ(region->control_server_address(),
            resolver::SocketAddress(boost::asio::ip::make_address("127.0.0.1"), 9000));
  EXPECT_EQ(region->get_tls_hostname(), "data.example.test");
  EXPECT_EQ(region->provider(), "custom");
  EXPECT_TRUE(resolver.lookups().empty()) << "a numeric address needs no lookup";

  resolver.add("mount.custom.custom.custom.custom.ostrel.cloud", {"10.9.9.9"});
  // With neither host given, every name part is custom, and the derived mount host has to resolve.
  auto derived = Region::try_from_hostnames(std::nullopt, std::nullopt, resolver);
  ASSERT_TRUE(derived) << derived.error();
  EXPECT_EQ(derived->get_control_server(), "mount.custom.custom.custom.custom.ostrel.cloud:8100");
  EXPECT_EQ(derived->get_tls_hostname(), "data.custom.custom.custom.custom.ostrel.cloud");

  resolver.add("mount.example.test", {"::1", "10.0.0.1"});
  auto named = Region::try_from_hostnames("mount.example.test:8200", std::nullopt, resolver);
  ASSERT_TRUE(named) << named.error();
  // The first answer is taken even when it is IPv6, and it prints in brackets with the given port.
  EXPECT_EQ(resolver::to_string(named->control_server_address()), "[::1]:8200")
      << "the first answer is taken";
}

TEST_F(RegionTest, ControlServerThatDoesNotResolveIsRefused) {
  // A name that resolves to an empty list fails with a different message than a name the resolver
  // does not know. A missing or non-numeric port is refused with its own text.
  resolver.add("empty.example.test", {});
  const struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"empty.example.test:1", "Invalid control server address: no address found for empty.example.test:1"},
      {"nowhere.example.test:1",
       "Invalid control server address nowhere.example.test:1: failed to lookup address information: Name or "
       "service "
       "not known"},
      {"no-port.example.test",
       "Invalid control server address no-port.example.test: the port is missing (expected host:port, or "
       "[address]:port for IPv6)"},
      {"host:http", "Invalid control server address host:http: invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto region = Region::try_from_hostnames(c.address, std::nullopt, resolver);
    EXPECT_FALSE(region);
    if (!region) {
      EXPECT_EQ(region.error(), c.error);
    }
  }
}

TEST(SocketAddressText, ParsesLiteralsOnly) {
  const struct {
    const char* text;
    const char* parsed;  // nullptr: not a literal
  } cases[] = {
      {"10.0.0.5:8100", "10.0.0.5:8100"},
      {"[::1]:8100", "[::1]:8100"},
      {"[2001:db8::7]:0", "[2001:db8::7]:0"},
      {"::1:8100", nullptr},
      {"localhost:8100", nullptr},
      {"10.0.0.5", nullptr},
      {"10.0.0.5:65536", nullptr},
      {"10.0.0.5:-1", nullptr},
      {"10.0.0.5:", nullptr},
      {"[::1]", nullptr},
      {"10.0.0:1", nullptr},
  };
  // Only numeric IPv4 or bracketed IPv6 with a port from 0 to 65535 parse. Host names, missing or
  // out-of-range ports, an unbracketed IPv6 address and a three-part IPv4 address do not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = resolver::parse_socket_address(c.text);
    if (c.parsed) {
      EXPECT_TRUE(parsed);
      if (parsed) {
        EXPECT_EQ(resolver::to_string(*parsed), c.parsed);
      }
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

TEST(SocketAddressText, HostOfAnAddressWithAPort) {
  const struct {
    const char* address;
    const char* host;
  } cases[] = {
      {"mount.example.test:8100", "mount.example.test"},
      {"mount.example.test", "mount.example.test"},
      {"127.0.0.1:8100", "127.0.0.1"},
      {"[::1]:8100", "::1"},
      {"[fe80::1]", "fe80::1"},
      {"a:b:8100", "a:b"},
  };
  // host_of strips a trailing port and any IPv6 brackets. Without brackets only the last colon
  // separates the port, so a:b:8100 keeps a:b, and a text with no colon comes back whole.
  for (const auto& c : cases) EXPECT_EQ(resolver::host_of(c.address), c.host) << c.address;
}

TEST(SocketAddressText, SplitHostPortRefusesAnEmptyHostOrPort) {
  constexpr const char* kMissingPort = "the port is missing (expected host:port, or [address]:port for IPv6)";
  const struct {
    const char* text;
    const char* host;  // nullptr: refused with `error`
    std::uint16_t port;
    const char* error;
  } cases[] = {
      {"mount.example.test:8100", "mount.example.test", 8100, nullptr},
      {"[::1]:80", "::1", 80, nullptr},
      {":80", nullptr, 0, "invalid socket address syntax"},
      {"[]:80", nullptr, 0, "invalid socket address syntax"},
      {"mount.example.test:http", nullptr, 0, "invalid port value"},
      {"mount.example.test:", nullptr, 0, kMissingPort},
      {"mount.example.test", nullptr, 0, kMissingPort},
      {"[::1]", nullptr, 0, kMissingPort},
  };
  // An empty host, bare or bracketed, is a syntax error, and a non-numeric port has its own error.
  // An empty or absent port gets the missing-port message. A successful split gives the host
  // without brackets and the numeric port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = resolver::split_host_port(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(split);
      if (!split) {
        EXPECT_EQ(split.error(), c.error);
      }
      continue;
    }
    EXPECT_TRUE(split);
    if (!split) continue;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

}  // namespace
}  // namespace ostrel_client::region
