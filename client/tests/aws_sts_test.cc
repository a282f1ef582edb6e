/*
 * Tests STS endpoint resolution, the XML text reader and RFC 3339 timestamp parser used on STS
 * answers, and StsClient against a local TLS server. FakeSts starts a TestHttpServer with a
 * certificate from the shared test CA. It points an Environment's SSL_CERT_FILE at that CA so the
 * client's HttpClient accepts the server, and it sends every request to a handler that tests can
 * replace. client() overrides the endpoint to the server's URL and pins the clock to fixed_now, so
 * presigned queries come out the same on every run. Tests set handler before calling the client,
 * then read back the recorded requests to check method, target and body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws_test_support.h"
#include "ostrel_client/auth/aws/sigv4.h"
#include "ostrel_client/auth/aws/sts.h"

namespace ostrel_client::auth::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ostrel_client::auth::aws::test_support;

// A fixed instant at 10:00 UTC, passed to StsClient as its clock, so the X-Amz-Date and credential
// scope in a presigned query are exactly those the expected strings spell out.
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;
}

// An empty Environment means no AWS_ENDPOINT_URL_STS override applies. Each region maps to a host
// under its partition's DNS suffix and signs with that same region. No region at all gives the
// global host, which still signs as us-east-1.
TEST(StsEndpoint, RegionalHostsPerPartitionAndTheGlobalOne) {
  const auto environment = Environment::from_map({});
  struct Case {
    std::optional<std::string> region;
    std::string_view url;
    std::string_view signing_region;
  };
  const Case cases[] = {
      {"us-east-1", "https://sts.us-east-1.amazonaws.com/", "us-east-1"},
      {"eu-west-3", "https://sts.eu-west-3.amazonaws.com/", "eu-west-3"},
      {"cn-north-1", "https://sts.cn-north-1.amazonaws.com.cn/", "cn-north-1"},
      {"us-iso-east-1", "https://sts.us-iso-east-1.c2s.ic.gov/", "us-iso-east-1"},
      {"us-isob-east-1", "https://sts.us-isob-east-1.sc2s.sgov.gov/", "us-isob-east-1"},
      {std::nullopt, "https://sts.amazonaws.com/", "us-east-1"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the region, printing "(none)" for the nullopt case.
    SCOPED_TRACE("region " + c.region.value_or("(none)"));
    const auto endpoint = resolve_sts_endpoint(c.region, environment);
    EXPECT_TRUE(endpoint.has_value()) << endpoint.error();
    // Skips the field checks when resolution failed, since reading url or signing_region through
    // an expected that holds an error is undefined.
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->url.to_string(), c.url);
    EXPECT_EQ(endpoint->signing_region, c.signing_region);
  }
}

// A region becomes part of a host name: one that is not a plain DNS label could aim the signed request at
// another host ("evil.com/x?", "a.b", "us-east-1.attacker.net#").
TEST(StsEndpoint, RefusesRegionsThatAreNotHostLabels) {
  // The refused inputs cover dots, slashes, uppercase, a leading or trailing hyphen, an
  // underscore, a space, the empty string, a 64-character label and a trailing newline. The error
  // message repeats the region verbatim.
  const auto environment = Environment::from_map({});
  for (const std::string& region :
       std::vector<std::string>{"evil.com/x?", "us-east-1.attacker.net#", "a.b", "US-EAST-1", "-us", "us-",
                                "us_east_1", "us east", "", std::string(64, 'a'), "us-east-1\n"}) {
    SCOPED_TRACE("region " + region);
    const auto endpoint = resolve_sts_endpoint(region, environment);
    EXPECT_FALSE(endpoint.has_value());
    if (endpoint) continue;
    EXPECT_EQ(endpoint.error(), "Unsupported region for STS endpoint: " + region);
  }
  // 63 characters is the longest DNS label, so it passes where 64 failed; the two-letter "cn"
  // shows that short labels are accepted too.
  EXPECT_TRUE(resolve_sts_endpoint(std::string(63, 'a'), environment).has_value());
  EXPECT_TRUE(resolve_sts_endpoint("cn", environment).has_value());
}

TEST(StsEndpoint, OverrideMustNotSendSignedRequestsInTheClear) {
  struct Case {
    std::string_view override_url;
    // Holds the expected URL when ok is true and the expected error message when it is false.
    std::optional<std::string_view> url_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"https://sts.example.test:8443/base", "https://sts.example.test:8443/base", true},
      {"http://127.0.0.1:4566", "http://127.0.0.1:4566/", true},
      {"http://[::1]:4566/", "http://[::1]:4566/", true},
      {"http://sts.example.test", "AWS_ENDPOINT_URL_STS must use https unless it names a loopback address",
       false},
      {"http://localhost:4566", "AWS_ENDPOINT_URL_STS must use https unless it names a loopback address",
       false},
      {"sts.example.test", "invalid AWS_ENDPOINT_URL_STS: missing scheme", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_url);
    const auto endpoint = resolve_sts_endpoint(
        "us-west-2", Environment::from_map({{"AWS_ENDPOINT_URL_STS", std::string(c.override_url)}}));
    EXPECT_EQ(endpoint.has_value(), c.ok);
    // Skips the content checks when success differs from the expectation, since either branch
    // would read the wrong alternative of the expected.
    if (endpoint.has_value() != c.ok) continue;
    if (c.ok) {
      EXPECT_EQ(endpoint->url.to_string(), *c.url_or_error);
      EXPECT_EQ(endpoint->signing_region, "us-west-2");
    } else {
      EXPECT_EQ(endpoint.error(), *c.url_or_error);
    }
  }
}

// Decodes &amp;, &lt;, &gt;, &quot; and &apos; and leaves an unknown entity such as &bogus; as
// written. An absent tag, or an element that is never closed, gives nullopt; an empty element
// gives an empty string.
TEST(XmlElementText, FindsElementsAndDecodesEntities) {
  const std::string xml =
      "<R><Arn>arn:aws:iam::1:role/a&amp;b</Arn><Message>x &lt;y&gt; &quot;z&quot; &apos;w&apos; "
      "&bogus;</Message>"
      "<Empty></Empty></R>";
  EXPECT_EQ(xml_element_text(xml, "Arn"), "arn:aws:iam::1:role/a&b");
  EXPECT_EQ(xml_element_text(xml, "Message"), "x <y> \"z\" 'w' &bogus;");
  EXPECT_EQ(xml_element_text(xml, "Empty"), "");
  EXPECT_EQ(xml_element_text(xml, "Missing"), std::nullopt);
  EXPECT_EQ(xml_element_text("<Arn>unterminated", "Arn"), std::nullopt);
}

// An answer may be as large as the HTTP client accepts (1 MiB). A run of '&' once made every '&' search
// the rest of the text for a ';', which took seconds; each '&' now looks only as far as an entity can reach.
TEST(XmlElementText, ALongRunOfAmpersandsReadsInOnePass) {
  // Only the last '&' is followed by "amp;", so it alone decodes; the result is run.size()
  // ampersands, the same as the run.
  const std::string run(1024 * 1024, '&');
  EXPECT_EQ(xml_element_text("<S>" + run + "amp;</S>", "S"), run);
  // Trace: "&amp" without ';' stays literal, "&amp;" becomes '&', "&ampx;" is no entity and stays,
  // and "&lt;" becomes '<' with the following ';' left in place.
  EXPECT_EQ(xml_element_text("<S>&amp&amp;&ampx;&lt;;</S>", "S"), "&amp&&ampx;<;");
}

// T and Z may be either case, fractional seconds are optional, and a numeric offset is subtracted
// to reach UTC, so 14:36+02:00 and 11:06-01:30 both equal 12:36Z. A missing zone, a space
// separator, a nonexistent date, an empty fraction, trailing text and empty input are all refused.
TEST(ParseTimestamp, Rfc3339Forms) {
  using namespace std::chrono;
  const auto base = sys_days{year{2015} / 8 / 30} + 12h + 36min;
  struct Case {
    std::string_view text;
    std::optional<system_clock::time_point> expected;
  };
  // Times past the 64-bit nanosecond range clamp instead of overflowing. The upper bound falls
  // between 23:47:16.5 and 23:47:16.9 on 2262-04-11, so .5 stays exact while .9 and anything later
  // give max(). Year 0 gives min(), while 1677-09-21T00:12:44Z still fits.
  const Case cases[] = {
      {"2015-08-30T12:36:00Z", base},
      {"2015-08-30t12:36:00z", base},
      {"2015-08-30T12:36:00.250Z", base + 250ms},
      {"2015-08-30T14:36:00+02:00", base},
      {"2015-08-30T11:06:00-01:30", base},
      {"2015-08-30T12:36:00", std::nullopt},
      {"2015-08-30 12:36:00Z", std::nullopt},
      {"2015-02-30T12:36:00Z", std::nullopt},
      {"2015-08-30T12:36:00.Z", std::nullopt},
      {"2015-08-30T12:36:00Zjunk", std::nullopt},
      {"", std::nullopt},
      // Beyond the clock's 64-bit nanoseconds: its latest (or earliest) time, never an overflow.
      {"9999-12-31T23:59:59.999999999Z", system_clock::time_point::max()},
      {"9999-12-31T23:59:59-23:59", system_clock::time_point::max()},
      {"2262-04-11T23:47:17Z", system_clock::time_point::max()},
      {"2262-04-11T23:47:16.9Z", system_clock::time_point::max()},
      {"2262-04-11T23:47:16.5Z", sys_days{year{2262} / 4 / 11} + 23h + 47min + 16s + 500ms},
      {"0000-01-01T00:00:00Z", system_clock::time_point::min()},
      {"1677-09-21T00:12:44Z", sys_days{year{1677} / 9 / 21} + 12min + 44s},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.text;
}

// Runs a TLS server trusted through environment_ and answers each recorded request with the test's
// current handler.
class FakeSts {
 public:
  // The server's callback captures this and reaches handler through answer(). Calling the client
  // before handler is set would invoke an empty std::function, which throws.
  FakeSts()
      : server_([this](const TestHttpRequest& request) { return answer(request); }, server_certificate()),
        environment_(
            Environment::from_map({{"SSL_CERT_FILE", ca_.write("ca.pem", test_ca().certificate_pem())}})) {}

  // Each call resolves a fresh endpoint to the server's https URL, so the override is accepted.
  // The HttpClient gets environment_, which trusts the test CA, and the clock is fixed_now.
  StsClient client() {
    auto endpoint =
        resolve_sts_endpoint("us-east-1", Environment::from_map({{"AWS_ENDPOINT_URL_STS", server_.url()}}));
    return StsClient(std::make_shared<HttpClient>(environment_), std::move(*endpoint), fixed_now, 2s);
  }
  // Looked up on every request, so a test may swap it between calls on the same client.
  std::function<TestHttpResponse(const TestHttpRequest&)> handler;
  std::vector<TestHttpRequest> requests() const { return server_.requests(); }

 private:
  TestHttpResponse answer(const TestHttpRequest& request) { return handler(request); }

  // Declared first because the constructor writes the CA file through it before environment_ is
  // built. Being destroyed last, it removes the directory only after the server has stopped.
  TempDir ca_;
  TestHttpServer server_;
  Environment environment_;
};

// A successful GetCallerIdentity answer; only the Arn element is checked.
constexpr std::string_view CALLER_IDENTITY_XML =
    "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
    "<Arn>arn:aws:sts::123456789012:assumed-role/app/i-0abc</Arn><UserId>AROAEXAMPLE:i-0abc</UserId>"
    "<Account>123456789012</Account></GetCallerIdentityResult></GetCallerIdentityResponse>";

// Expects one GET whose query lists Action and Version, then the X-Amz-* parameters in sorted
// order. These carry the access key, date, region and "sts" in the credential scope, a 900-second
// expiry and the session token.
TEST(StsClient, GetCallerIdentitySendsAPresignedGet) {
  FakeSts sts;
  sts.handler = [](const TestHttpRequest&) {
    return TestHttpResponse{200, std::string(CALLER_IDENTITY_XML)};
  };
  auto client = sts.client();
  const Credentials credentials{"AKIDEXAMPLE", "SECRET", "TOKEN", std::nullopt};
  const auto identity = run(client.get_caller_identity(credentials));
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(*identity, "arn:aws:sts::123456789012:assumed-role/app/i-0abc");

  const auto requests = sts.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_THAT(
      requests[0].target,
      ::testing::StartsWith("/?Action=GetCallerIdentity&Version=2011-06-15&X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                            "X-Amz-Credential=AKIDEXAMPLE%2F20260301%2Fus-east-1%2Fsts%2Faws4_request&"
                            "X-Amz-Date=20260301T100000Z&X-Amz-Expires=900&X-Amz-Security-Token=TOKEN&"
                            "X-Amz-SignedHeaders=host&X-Amz-Signature="));
  // The signature covers the Host header the server received.
  const auto expected = presign(credentials, {"GET",
                                              requests[0].headers.at("host"),
                                              "/",
                                              {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}},
                                              "us-east-1",
                                              "sts",
                                              std::chrono::floor<std::chrono::seconds>(fixed_now()),
                                              900s});
  // presign is given the same inputs, the Host header as received and fixed_now floored to
  // seconds, and its query must equal the whole target after "/?", signature included.
  EXPECT_EQ(requests[0].target, "/?" + expected->query());
}

// A 200 answer without Arn is a success holding nullopt. A 403 ErrorResponse becomes "service
// error: Code: Message". A body that is not XML, with status 500, falls back to naming the HTTP
// status.
TEST(StsClient, AnswerWithoutArnAndServiceErrors) {
  FakeSts sts;
  sts.handler = [](const TestHttpRequest&) {
    return TestHttpResponse{200,
                            "<GetCallerIdentityResponse><GetCallerIdentityResult></GetCallerIdentityResult>"
                            "</GetCallerIdentityResponse>"};
  };
  auto client = sts.client();
  const Credentials credentials{"AKID", "VERY-SECRET-KEY", std::nullopt, std::nullopt};
  const auto without_arn = run(client.get_caller_identity(credentials));
  ASSERT_TRUE(without_arn.has_value());
  EXPECT_EQ(*without_arn, std::nullopt);

  // The same client is reused; the new handler applies because answer() reads handler on each
  // request.
  sts.handler = [](const TestHttpRequest&) {
    return TestHttpResponse{
        403,
        "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code><Message>The "
        "security token included in the request is invalid.</Message></Error></ErrorResponse>"};
  };
  const auto refused = run(client.get_caller_identity(credentials));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "service error: InvalidClientTokenId: The security token included in the request is invalid.");

  sts.handler = [](const TestHttpRequest&) { return TestHttpResponse{500, "oops"}; };
  EXPECT_EQ(run(client.get_caller_identity(credentials)).error(), "service error: HTTP status 500");
}

// AssumeRole signs with the source key and percent-encodes ':' and '/' in RoleArn. The web
// identity call takes no source credentials and sends a POST with a form-encoded body in sorted
// key order, where '+', '/' and '=' in the token are encoded.
TEST(StsClient, AssumeRoleCallsParseTheirCredentials) {
  FakeSts sts;
  sts.handler = [](const TestHttpRequest&) {
    return TestHttpResponse{
        200,
        "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE</AccessKeyId>"
        "<SecretAccessKey>role-secret</SecretAccessKey><SessionToken>role-token</SessionToken>"
        "<Expiration>2026-03-01T11:00:00Z</Expiration></Credentials></AssumeRoleResult>"
        "</AssumeRoleResponse>"};
  };
  auto client = sts.client();
  const auto assumed = run(client.assume_role({"AKIDSOURCE", "source-secret", std::nullopt, std::nullopt},
                                              "arn:aws:iam::1:role/r", "session-1"));
  ASSERT_TRUE(assumed.has_value()) << assumed.error();
  EXPECT_EQ(assumed->access_key_id, "ASIAROLE");
  EXPECT_EQ(assumed->secret_access_key, "role-secret");
  EXPECT_EQ(assumed->session_token, "role-token");
  // Expiration 11:00Z is one hour after fixed_now's 10:00, which shows the timestamp is parsed
  // into expiry.
  EXPECT_EQ(assumed->expiry, fixed_now() + 1h);

  const auto web = run(client.assume_role_with_web_identity("arn:aws:iam::1:role/r", "s", "jwt.token+/="));
  ASSERT_TRUE(web.has_value()) << web.error();
  const auto requests = sts.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].target, HasSubstr("Action=AssumeRole&"));
  EXPECT_THAT(requests[0].target,
              HasSubstr("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr&RoleSessionName=session-1"));
  EXPECT_THAT(requests[0].target, HasSubstr("X-Amz-Credential=AKIDSOURCE%2F"));
  // The web identity token is a bearer secret: it goes in the body, not the URL.
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/");
  EXPECT_EQ(requests[1].body,
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr&RoleSessionName=s&"
            "Version=2011-06-15&WebIdentityToken=jwt.token%2B%2F%3D");

  // An answer with no Credentials element is an error rather than empty credentials.
  sts.handler = [](const TestHttpRequest&) { return TestHttpResponse{200, "<AssumeRoleResponse/>"}; };
  EXPECT_EQ(run(client.assume_role({"A", "S", std::nullopt, std::nullopt}, "arn", "s")).error(),
            "AssumeRole answer lacks its credentials");
}

// Plain http to loopback port 1 passes the override check but fails to connect. The error names
// the method and the URL without its query, and no secret, token or signature parameter appears in
// it.
TEST(StsClient, DispatchFailuresNameNoSecret) {
  const Credentials credentials{"AKID", "VERY-SECRET-KEY", "SESSION-TOKEN-VALUE", std::nullopt};
  auto endpoint = resolve_sts_endpoint(
      "us-east-1", Environment::from_map({{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}}));
  // An Environment without SSL_CERT_FILE is enough, since this endpoint uses plain http.
  StsClient client(std::make_shared<HttpClient>(Environment::from_map({})), *endpoint, fixed_now, 1s);
  const auto failed = run(client.get_caller_identity(credentials));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(),
              ::testing::StartsWith("dispatch failure: GET http://127.0.0.1:1/: could not connect: "));
  for (std::string_view secret : {"VERY-SECRET-KEY", "SESSION-TOKEN-VALUE", "X-Amz-Signature"}) {
    EXPECT_THAT(failed.error(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace ostrel_client::auth::aws
