/*
 * Tests the STS authenticator, which presigns GetCallerIdentity URLs with SigV4 using credentials
 * cached from a provider, and its creation from the AWS region and credential chain.
 * ScriptedProvider hands out numbered credentials, with optional delays or a set failure, and
 * counts its calls. TestClock gives the authenticator a time the test moves through a shared
 * pointer. Signing refreshes credentials that expire within 30 seconds, keeps the cache when a
 * refresh fails, and refuses the listed regions. create resolves region and credentials, and
 * get_caller_identity and sts_identity_maker run the signed call against a local HTTPS server.
 */
#include "ostrel_client/auth/iam.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "aws_test_support.h"
#include "sollan_common/debug.h"

namespace ostrel_client::auth::iam {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace ostrel_client::auth::aws::test_support;
using aws::Credentials;
using aws::CredentialsError;
using aws::CredentialsResult;

using TimePoint = std::chrono::system_clock::time_point;

// A fixed start time, so each signing's date stamp and signature are reproducible.
TimePoint suite_time() {
  return std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;
}

// A provider that hands out numbered credentials, optionally after a delay, or fails.
class ScriptedProvider final : public aws::CredentialsProvider {
 public:
  // Call numbers count from 1, so the first fetched key is AKID1.
  std::function<Credentials(int call)> make = [](int call) {
    return Credentials{"AKID" + std::to_string(call), "secret", std::nullopt, std::nullopt};
  };
  std::function<std::chrono::milliseconds(int call)> delay = [](int) { return 0ms; };
  std::optional<CredentialsError> failure;
  int calls = 0;

  boost::asio::awaitable<CredentialsResult> provide_credentials() override {
    // The number is taken before any wait, so concurrent calls get numbers in start order whatever
    // order they finish in.
    const int call = ++calls;
    if (const auto wait = delay(call); wait > 0ms) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // A set failure is returned on every call after the delay, and the call still counts.
    if (failure) co_return std::unexpected(*failure);
    co_return make(call);
  }
};

// The clock the authenticator reads, moved by the test.
struct TestClock {
  // Shared, so the function clock() hands out keeps reading the value the test later moves.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(suite_time());
  aws::Clock clock() const {
    return [now = now] { return *now; };
  }
};

aws::ProviderContext context_with(std::map<std::string, std::string> variables, const TestClock& clock) {
  // try_emplace leaves a test's own setting in place; otherwise instance metadata is pointed at a
  // loopback address so no real metadata service is asked.
  variables.try_emplace("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1");
  const auto environment = aws::Environment::from_map(variables);
  return aws::ProviderContext{environment, std::make_shared<aws::HttpClient>(environment), clock.clock()};
}

// Everything before the query; a URL without '?' comes back whole.
std::string host_of(const std::string& url) {
  return url.substr(0, url.find('?'));
}
std::string query_of(const std::string& url) {
  // If there is no '?', find returns npos and npos + 1 wraps to 0, so the whole URL is returned.
  return url.substr(url.find('?') + 1);
}

TEST(StsAuthenticator, PresignedUrlsMatchThePublishedStsVectors) {
  std::ifstream file(OSTREL_TESTDATA_DIR "/sigv4-presign.json");
  ASSERT_TRUE(file);
  const auto vectors = nlohmann::json::parse(file);
  int checked = 0;
  for (const auto& c : vectors.at("cases")) {
    // The vectors file holds cases for several services; only sts cases are checked, and exactly
    // two must exist.
    if (c.at("service") != "sts") continue;
    SCOPED_TRACE(c.at("name").get<std::string>());
    ++checked;
    TestClock clock;
    Credentials credentials{vectors.at("credentials").at("access_key_id"),
                            vectors.at("credentials").at("secret_access_key"), std::nullopt, std::nullopt};
    if (!c.at("session_token").is_null())
      credentials.session_token = c.at("session_token").get<std::string>();
    auto provider = std::make_shared<ScriptedProvider>();
    StsAuthenticator authenticator(provider, c.at("region"), credentials, context_with({}, clock));
    const auto url = run(authenticator.sign_get_caller_identity());
    EXPECT_TRUE(url.has_value()) << url.error().error.text();
    if (!url) continue;
    EXPECT_EQ(host_of(*url), "https://" + c.at("host").get<std::string>() + "/");
    const std::string query = query_of(*url);
    EXPECT_THAT(query, StartsWith("Action=GetCallerIdentity&Version=2011-06-15&"));
    EXPECT_THAT(query, HasSubstr("&X-Amz-Expires=900&"));
    EXPECT_THAT(query, ::testing::EndsWith("&X-Amz-Signature=" + c.at("signature").get<std::string>()));
    // A case with a canonical query is compared whole. The other one, which has a session token,
    // is checked for its encoded token and signed headers.
    if (c.contains("canonical_query")) {
      EXPECT_EQ(query, c.at("canonical_query").get<std::string>() +
                           "&X-Amz-Signature=" + c.at("signature").get<std::string>());
    } else {
      EXPECT_THAT(
          query,
          HasSubstr("&X-Amz-Security-Token=AQoDYXdzEXAMPLE%2BTOKEN%2Fvalue%3D%3D&X-Amz-SignedHeaders=host&"));
    }
    // The given credentials have no expiry, so signing never calls the provider.
    EXPECT_EQ(provider->calls, 0);
  }
  EXPECT_EQ(checked, 2);
}

TEST(StsAuthenticator, EveryExchangeGetsAFreshUrl) {
  TestClock clock;
  StsAuthenticator authenticator(std::make_shared<ScriptedProvider>(), "eu-west-1",
                                 {"AKID", "secret", std::nullopt, std::nullopt}, context_with({}, clock));
  // Each signing reads the clock when it runs, so two URLs one second apart differ in their date
  // stamp and signature.
  const auto first = run(authenticator.sign_get_caller_identity());
  *clock.now += 1s;
  const auto second = run(authenticator.sign_get_caller_identity());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_THAT(*first, HasSubstr("X-Amz-Date=20150830T123600Z"));
  EXPECT_THAT(*second, HasSubstr("X-Amz-Date=20150830T123601Z"));
  EXPECT_EQ(authenticator.get_region(), "eu-west-1");
}

// Other partitions have no endpoint of this kind, and a region that is not a host label could send the
// signed request to another host.
TEST(StsAuthenticator, RegionsWithoutAnEndpointFailEverySigning) {
  for (const std::string& region :
       std::vector<std::string>{"us-gov-west-1", "cn-north-1", "us-iso-east-1", "us-isob-east-1", "us-gov",
                                "evil.com/x?", "us-east-1.attacker.net#", "a b", "US-EAST-1", ""}) {
    SCOPED_TRACE("region " + region);
    TestClock clock;
    StsAuthenticator authenticator(std::make_shared<ScriptedProvider>(), region,
                                   {"AKID", "secret", std::nullopt, std::nullopt}, context_with({}, clock));
    const auto url = run(authenticator.sign_get_caller_identity());
    EXPECT_FALSE(url.has_value());
    if (url) continue;
    // The region text goes into the error unchanged, including the empty one.
    EXPECT_EQ(url.error().error,
              err::FileError::generic_failure("Unsupported region for STS endpoint: " + region));
    // Region failures are marked permanent, unlike the failed refresh further on.
    EXPECT_TRUE(url.error().permanent);
  }
  EXPECT_EQ(StsAuthenticator::sts_endpoint_for_region("cn"), "https://sts.cn.amazonaws.com");
  EXPECT_EQ(StsAuthenticator::sts_endpoint_for_region("us-east-1"), "https://sts.us-east-1.amazonaws.com");
}

// The refresh threshold is 30 seconds. 31 s left keeps AKIDOLD, while 30 s, 20 s or an expiry
// already past fetches AKID1; credentials with no expiry are never refreshed.
TEST(StsAuthenticator, CredentialsNearExpiryAreFetchedBeforeSigning) {
  struct Case {
    std::optional<std::chrono::seconds> expires_in;
    bool fetches;
  };
  const Case cases[] = {
      {std::nullopt, false}, {40s, false}, {31s, false}, {30s, true}, {20s, true}, {-5s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in ? "expires in " + std::to_string(c.expires_in->count()) + " s" : "no expiry");
    TestClock clock;
    auto provider = std::make_shared<ScriptedProvider>();
    Credentials initial{"AKIDOLD", "old-secret", std::nullopt, std::nullopt};
    if (c.expires_in) initial.expiry = *clock.now + *c.expires_in;
    StsAuthenticator authenticator(provider, "us-east-1", initial, context_with({}, clock));
    const auto url = run(authenticator.sign_get_caller_identity());
    EXPECT_TRUE(url.has_value());
    if (!url) continue;
    EXPECT_EQ(provider->calls, c.fetches ? 1 : 0);
    EXPECT_THAT(*url, HasSubstr(c.fetches ? "X-Amz-Credential=AKID1%2F" : "X-Amz-Credential=AKIDOLD%2F"));
  }
}

// The initial credentials expire at the start time, forcing the first fetch. Fetched ones expire
// an hour ahead: after 59 min, 60 s remain, more than 30 s, so AKID1 is reused. 31 s later only 29
// s remain and AKID2 is fetched.
TEST(StsAuthenticator, FreshCredentialsAreCachedUntilTheyNearExpiry) {
  TestClock clock;
  auto provider = std::make_shared<ScriptedProvider>();
  provider->make = [&clock](int call) {
    return Credentials{"AKID" + std::to_string(call), "s", "token", *clock.now + 1h};
  };
  StsAuthenticator authenticator(provider, "us-east-1", {"AKIDOLD", "s", std::nullopt, *clock.now},
                                 context_with({}, clock));
  EXPECT_EQ(run(authenticator.get_credentials_for_signing())->access_key_id, "AKID1");
  *clock.now += 59min;
  EXPECT_EQ(run(authenticator.get_credentials_for_signing())->access_key_id, "AKID1");
  *clock.now += 31s;
  EXPECT_EQ(run(authenticator.get_credentials_for_signing())->access_key_id, "AKID2");
  EXPECT_EQ(provider->calls, 2);
}

TEST(StsAuthenticator, FailedRefreshKeepsTheCacheAndMayBeRetried) {
  TestClock clock;
  auto provider = std::make_shared<ScriptedProvider>();
  provider->failure = CredentialsError::provider_error("the instance metadata service is unreachable")
                          .caused_by("PUT http://169.254.169.254/latest/api/token: timed out");
  // 10 s left is under the threshold, so signing must fetch first.
  StsAuthenticator authenticator(provider, "us-east-1", {"AKIDOLD", "s", std::nullopt, *clock.now + 10s},
                                 context_with({}, clock));
  const auto url = run(authenticator.sign_get_caller_identity());
  ASSERT_FALSE(url.has_value());
  // Only the provider error's own message is kept here; its cause text is not appended, unlike in
  // no_iam_role_error.
  EXPECT_EQ(url.error().error,
            err::FileError::generic_failure(
                "Unable to refresh AWS credentials: the instance metadata service is unreachable"));
  EXPECT_FALSE(url.error().permanent);

  provider->failure.reset();
  const auto retried = run(authenticator.sign_get_caller_identity());
  ASSERT_TRUE(retried.has_value());
  EXPECT_THAT(*retried, HasSubstr("X-Amz-Credential=AKID2%2F"));
  // The failed fetch counted as call 1, so the retry gets AKID2.
  EXPECT_EQ(provider->calls, 2);
}

// Two signings that both find the credentials stale both fetch; the cache lock is not held across the
// fetch (on one thread a held lock would deadlock here), and the replacement stored last wins.
TEST(StsAuthenticator, ConcurrentStaleSigningsBothFetchAndTheLaterReplacementWins) {
  TestClock clock;
  auto provider = std::make_shared<ScriptedProvider>();
  provider->make = [&clock](int call) {
    return Credentials{"AKID" + std::to_string(call), "s", std::nullopt, *clock.now + 1h};
  };
  // The first fetch finishes last.
  provider->delay = [](int call) { return call == 1 ? 60ms : 10ms; };
  auto authenticator = std::make_shared<StsAuthenticator>(
      provider, "us-east-1", Credentials{"AKIDOLD", "s", std::nullopt, *clock.now}, context_with({}, clock));
  boost::asio::io_context io;
  std::vector<std::string> urls;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(io, authenticator->sign_get_caller_identity(),
                          [&urls](std::exception_ptr error, std::expected<std::string, SigningFailure> url) {
                            ASSERT_FALSE(error);
                            ASSERT_TRUE(url.has_value());
                            urls.push_back(*url);
                          });
  }
  // Call 2 finishes first at 10 ms, so its URL is pushed first. Call 1 finishes at 60 ms and
  // stores its credentials last, so the later read returns AKID1 without a third fetch.
  io.run();
  EXPECT_EQ(provider->calls, 2);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_THAT(urls[0], HasSubstr("X-Amz-Credential=AKID2%2F"));
  EXPECT_THAT(urls[1], HasSubstr("X-Amz-Credential=AKID1%2F"));
  EXPECT_EQ(run(authenticator->get_credentials_for_signing())->access_key_id, "AKID1");
  EXPECT_EQ(provider->calls, 2);
}

// The lead text of every no-IAM-role error; the detailed error follows it.
constexpr std::string_view NO_IAM_ROLE_PREFIX =
    "Unable to mount Ostrel disk because the instance does not have a valid IAM role.\n\nIf you are "
    "mounting Ostrel from an AWS instance, this indicates that you haven't attached an IAM role to the "
    "instance. You can manually check if your instance has an IAM role attached by running `aws sts "
    "get-caller-identity` on this instance.\n\nIf you are mounting Ostrel from a non-AWS instance, or are "
    "attempting to use token-based authentication, set the OSTREL_DISK_TOKEN environment variable before "
    "mounting.\n\nFor more information about disk authorization, see the documentation: "
    "https://docs.ostrel.cloud/concepts/disk-users\n\nDetailed error: ";

TEST(NoIamRoleError, CarriesTheErrorAndItsCauses) {
  const auto error =
      no_iam_role_error(CredentialsError::not_loaded("no AWS credentials found").caused_by("x"));
  // The error's message and its causes are joined with ": " after the lead text.
  EXPECT_EQ(error,
            err::FileError::generic_failure(std::string(NO_IAM_ROLE_PREFIX) + "no AWS credentials found: x"));
}

TEST(StsAuthenticatorCreate, RegionAndCredentialsFromTheChain) {
  struct Case {
    std::optional<std::string> region;
    std::map<std::string, std::string> variables;
    std::optional<std::string> error_prefix;
    std::string expected_region = {};
  };
  // Row 0 has no region and metadata disabled, so region resolution fails. Row 1 has a region but
  // no credentials and gets the no-IAM-role text. Row 2 shows an explicit region overriding
  // AWS_REGION, and row 3 falls back to AWS_REGION.
  const Case cases[] = {
      {std::nullopt,
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "Unable to determine the correct AWS region for pre-signing STS requests."},
      {"us-east-1",
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       std::string(NO_IAM_ROLE_PREFIX) +
           "no AWS credentials found (environment: AWS_ACCESS_KEY_ID is not set; "},
      {"us-east-1",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       std::nullopt,
       "us-east-1"},
      {std::nullopt,
       {{"AWS_REGION", "eu-west-1"}, {"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       std::nullopt,
       "eu-west-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)));
    auto variables = c.variables;
    // Nonexistent config paths keep the host's own AWS files out of the chain.
    variables.try_emplace("AWS_CONFIG_FILE", "/nonexistent/config");
    variables.try_emplace("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
    const auto made = run(StsAuthenticator::create(
        c.region,
        aws::LoaderSettings{.environment = aws::Environment::from_map(variables), .imds_timeout = 200ms}));
    if (c.error_prefix) {
      EXPECT_FALSE(made.has_value());
      if (made) continue;
      EXPECT_EQ(made.error().kind(), err::FileError::Kind::GenericFailure);
      EXPECT_THAT(made.error().text(), StartsWith(*c.error_prefix));
    } else {
      EXPECT_TRUE(made.has_value()) << made.error().text();
      if (!made) continue;
      EXPECT_EQ((*made)->get_region(), c.expected_region);
    }
  }
}

// The executed call checks the region as the presigned URL does: a crafted one sends nothing anywhere.
TEST(StsAuthenticatorCreate, StartUpIdentityCallRefusesARegionThatIsNotAHostLabel) {
  const auto settings =
      aws::LoaderSettings{.environment = aws::Environment::from_map({{"AWS_ACCESS_KEY_ID", "AKID"},
                                                                     {"AWS_SECRET_ACCESS_KEY", "S"},
                                                                     {"AWS_EC2_METADATA_DISABLED", "true"}})};
  // create accepts the region. The check comes at the identity call, and its error is wrapped in
  // the no-IAM-role text.
  const auto authenticator = run(StsAuthenticator::create("attacker.example/x?", settings));
  ASSERT_TRUE(authenticator.has_value());
  const auto identity = run((*authenticator)->get_caller_identity());
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error(), err::FileError::generic_failure(std::string(NO_IAM_ROLE_PREFIX) +
                                                              "Unsupported region for STS endpoint: "
                                                              "attacker.example/x?"));
}

TEST(StsAuthenticatorCreate, StartUpIdentityCallAgainstALocalSts) {
  TempDir dir;
  std::string answer;
  unsigned status = 200;
  // The handler reads status and answer by reference, so the test can change the reply between
  // calls.
  TestHttpServer sts(
      [&](const TestHttpRequest&) {
        return TestHttpResponse{status, answer};
      },
      server_certificate());
  // AWS_ENDPOINT_URL_STS sends the call to the local server, and SSL_CERT_FILE makes the test CA
  // trusted for its certificate.
  const auto settings =
      aws::LoaderSettings{.environment = aws::Environment::from_map(
                              {{"AWS_ACCESS_KEY_ID", "AKIDSTARTUP"},
                               {"AWS_SECRET_ACCESS_KEY", "VERY-SECRET-KEY"},
                               {"AWS_SESSION_TOKEN", "SESSION-TOKEN-VALUE"},
                               {"AWS_ENDPOINT_URL_STS", sts.url()},
                               {"SSL_CERT_FILE", dir.write("ca.pem", test_ca().certificate_pem())},
                               {"AWS_EC2_METADATA_DISABLED", "true"}})};
  const auto authenticator = run(StsAuthenticator::create("us-west-2", settings));
  ASSERT_TRUE(authenticator.has_value()) << authenticator.error().text();

  answer =
      "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::1:role/app</Arn>"
      "</GetCallerIdentityResult></GetCallerIdentityResponse>";
  EXPECT_EQ(run((*authenticator)->get_caller_identity()), "arn:aws:iam::1:role/app");
  // The request is signed with the environment's key for us-west-2.
  EXPECT_THAT(sts.requests().at(0).target, HasSubstr("X-Amz-Credential=AKIDSTARTUP%2F"));
  EXPECT_THAT(sts.requests().at(0).target, HasSubstr("%2Fus-west-2%2Fsts%2Faws4_request"));

  answer =
      "<GetCallerIdentityResponse><GetCallerIdentityResult></GetCallerIdentityResult></"
      "GetCallerIdentityResponse>";
  // A reply without an Arn yields "unknown" rather than an error.
  EXPECT_EQ(run((*authenticator)->get_caller_identity()), "unknown");

  status = 403;
  answer =
      "<ErrorResponse><Error><Code>ExpiredToken</Code><Message>The security token included in the request is "
      "expired</Message></Error></ErrorResponse>";
  // A non-200 reply's error code and message become the detailed error.
  const auto refused = run((*authenticator)->get_caller_identity());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            err::FileError::generic_failure(std::string(NO_IAM_ROLE_PREFIX) +
                                            "service error: ExpiredToken: The security token included in the "
                                            "request is expired"));
  const std::string shown = sollan_common::debug::debug(refused.error());
  // The error's debug form must not contain the secret key, the session token or a signature.
  for (std::string_view secret : {"VERY-SECRET-KEY", "SESSION-TOKEN-VALUE", "X-Amz-Signature"}) {
    EXPECT_THAT(shown, Not(HasSubstr(secret)));
  }

  // The maker the authentication client uses: signer and identity, or the failure's text.
  const auto maker = sts_identity_maker(settings);
  const auto failed = run(maker("us-west-2"));
  ASSERT_FALSE(failed.has_value());
  // The maker reports the same failure as plain text.
  EXPECT_EQ(failed.error(), refused.error().text());
  status = 200;
  answer =
      "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::1:role/app</Arn>"
      "</GetCallerIdentityResult></GetCallerIdentityResponse>";
  const auto identity = run(maker("eu-north-1"));
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->caller_identity, "arn:aws:iam::1:role/app");
  // The signer uses the region passed to the maker, not one from the chain.
  EXPECT_EQ(identity->signer->get_region(), "eu-north-1");
  // Without a region of its own the maker takes the chain's, here none: the region text.
  const auto no_region = run(sts_identity_maker(aws::LoaderSettings{
      .environment = aws::Environment::from_map({{"AWS_EC2_METADATA_DISABLED", "true"}})})(std::nullopt));
  EXPECT_EQ(no_region.error(), "Unable to determine the correct AWS region for pre-signing STS requests.");
}

}  // namespace
}  // namespace ostrel_client::auth::iam
