/*
 * Exercises Url::parse and HttpClient::send against local TestHttpServer instances. The tests
 * cover which URL forms are accepted and how they split, that an exchange carries its method,
 * target, headers and body, and where trust roots come from: SSL_CERT_FILE, SSL_CERT_DIR or the
 * platform. They also cover how a deadline, an address filter or a failed connection turn into
 * error texts. The texts checked name the method and the URL without its query.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws_test_support.h"
#include "ostrel_client/auth/aws/http.h"

namespace ostrel_client::auth::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ostrel_client::auth::aws::test_support;

// The rows show the defaults: port 443 for https and 80 for http, path "/" when none is given, and
// the fragment dropped. IPv6 brackets are stripped from host but kept in authority, which holds
// the port only when the URL spells it out.
TEST(Url, ParsesTheFormsTheLayerUses) {
  struct Case {
    std::string_view text;
    std::string_view scheme, host;
    std::uint16_t port;
    std::string_view path, query, authority;
  };
  const Case cases[] = {
      {"https://sts.us-east-1.amazonaws.com", "https", "sts.us-east-1.amazonaws.com", 443, "/", "",
       "sts.us-east-1.amazonaws.com"},
      {"http://169.254.169.254/latest/api/token", "http", "169.254.169.254", 80, "/latest/api/token", "",
       "169.254.169.254"},
      {"https://127.0.0.1:8443/?Action=X&Version=Y", "https", "127.0.0.1", 8443, "/", "Action=X&Version=Y",
       "127.0.0.1:8443"},
      {"http://[fd00:ec2::254]/latest", "http", "fd00:ec2::254", 80, "/latest", "", "[fd00:ec2::254]"},
      {"http://[::1]:9000/creds?x=1#frag", "http", "::1", 9000, "/creds", "x=1", "[::1]:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    EXPECT_TRUE(url.has_value()) << url.error();
    // Skipping a failed parse keeps the expectations below from dereferencing an empty result.
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->authority(), c.authority);
  }
}

// In order, the rejected forms are: no scheme, an unsupported scheme, user info, an empty host,
// port 0, a port above 65535, a port with letters, and an unclosed IPv6 bracket.
TEST(Url, RefusesWhatItCannotSendSafely) {
  for (std::string_view text :
       {"sts.amazonaws.com", "ftp://host/", "https://user:pw@host/", "https://:443/", "https://host:0/",
        "https://host:65536/", "https://host:12ab/", "http://[::1/"}) {
    EXPECT_FALSE(Url::parse(text).has_value()) << text;
  }
}

// The server echoes the body with status 201. Header names are looked up in lower case, and the
// Host header carries the loopback address with the server's port.
TEST(HttpClient, PlainExchangeCarriesMethodTargetHeadersAndBody) {
  TestHttpServer server([](const TestHttpRequest& request) {
    return TestHttpResponse{201, "echo:" + request.body};
  });
  HttpClient client(Environment::from_map({}));
  auto url = *Url::parse(server.url() + "/latest/api/token?a=b");
  const auto response =
      run(client.send({"PUT", url, {{"X-Test", "1"}}, "payload"}, HttpOptions{.timeout = 2s}));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->body, "echo:payload");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token?a=b");
  EXPECT_EQ(requests[0].headers.at("x-test"), "1");
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
}

// Three trust setups are checked against one server. The two handshakes that fail never reach the
// server, so only the CA file and hashed-directory exchanges are counted as requests.
TEST(HttpClient, VerifiesTheServerAgainstSslCertFile) {
  TempDir dir;
  const std::string ca_file = dir.write("ca.pem", test_ca().certificate_pem());
  TestHttpServer server(
      [](const TestHttpRequest&) {
        return TestHttpResponse{200, "secure"};
      },
      server_certificate());
  auto url = *Url::parse(server.url() + "/");

  HttpClient trusting(Environment::from_map({{"SSL_CERT_FILE", ca_file}}));
  const auto ok = run(trusting.send({"GET", url, {}, {}}, {}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->body, "secure");

  HttpClient trusting_dir(Environment::from_map({{"SSL_CERT_DIR", dir.path().string()}}));
  // A directory is searched by subject hash: without a hash link the test CA is unknown there.
  const auto unknown_in_dir = run(trusting_dir.send({"GET", url, {}, {}}, {}));
  ASSERT_FALSE(unknown_in_dir.has_value());
  EXPECT_THAT(unknown_in_dir.error(), HasSubstr("TLS handshake failed"));
  TempDir hashed;
  hashed.write(hash_file_name(test_ca().certificate_pem()), test_ca().certificate_pem());
  HttpClient trusting_hashed_dir(Environment::from_map({{"SSL_CERT_DIR", hashed.path().string()}}));
  EXPECT_TRUE(run(trusting_hashed_dir.send({"GET", url, {}, {}}, {})).has_value());

  // The platform bundle does not hold the test CA: the handshake must fail.
  HttpClient platform(Environment::from_map({}));
  const auto refused = run(platform.send({"GET", url, {}, {}}, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("TLS handshake failed"));
  EXPECT_EQ(server.requests().size(), 2u);
}

// Loading the trust roots fails before anything is sent, so the https error names the roots even
// though nothing listens on port 1. The same client still reaches a plain http server.
TEST(HttpClient, UnreadableTrustRootsFailHttpsOnly) {
  HttpClient client(Environment::from_map({{"SSL_CERT_FILE", "/nonexistent/ca.pem"}}));
  const auto failed = run(client.send({"GET", *Url::parse("https://127.0.0.1:1/"), {}, {}}, {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("could not load trust roots from SSL_CERT_FILE/SSL_CERT_DIR"));
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpResponse{200, "plain"}; });
  EXPECT_TRUE(run(client.send({"GET", *Url::parse(server.url()), {}, {}}, {})).has_value());
}

// The server never answers, and the 150 ms timeout must end the exchange well under the 2 s bound.
// The error text leaves out the query ?secret=1.
TEST(HttpClient, DeadlineEndsAnUnansweredExchange) {
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpResponse{.hang = true}; });
  HttpClient client(Environment::from_map({}));
  const auto start = std::chrono::steady_clock::now();
  const auto failed = run(
      client.send({"GET", *Url::parse(server.url() + "/x?secret=1"), {}, {}}, HttpOptions{.timeout = 150ms}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            fmt::format("GET {}/x: could not read the response: The socket was closed due to a timeout",
                        server.url()));
  EXPECT_LT(elapsed, 2s);
}

// allow_address refuses every address, so the request fails with the resolved address in the text
// and the server records nothing.
TEST(HttpClient, RefusedAddressSendsNothing) {
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpResponse{200, "never"}; });
  HttpClient client(Environment::from_map({}));
  HttpOptions options;
  options.allow_address = [](const boost::asio::ip::address&) { return false; };
  const auto failed = run(client.send({"GET", *Url::parse(server.url() + "/creds"), {}, {}}, options));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), fmt::format("GET {}/creds: address 127.0.0.1 is not allowed", server.url()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ErrorTextsNeverCarryTheQuery) {
  HttpClient client(Environment::from_map({}));
  // Nothing listens on port 1 of the loopback address.
  const auto failed = run(client.send(
      {"GET", *Url::parse("http://127.0.0.1:1/?X-Amz-Signature=deadbeef&X-Amz-Security-Token=tok"), {}, {}},
      {}));
  ASSERT_FALSE(failed.has_value());
  // The query holds signature and token values, and the expectations below check that neither
  // leaks into the error text.
  EXPECT_THAT(failed.error(), HasSubstr("GET http://127.0.0.1:1/: could not connect"));
  EXPECT_THAT(failed.error(), Not(HasSubstr("deadbeef")));
  EXPECT_THAT(failed.error(), Not(HasSubstr("tok")));
}

}  // namespace
}  // namespace ostrel_client::auth::aws
