/*
 * Tests every credentials source, along with the credentials JSON parser, the default provider
 * chain, the region chain and load_aws_config. Fake local servers stand in for the instance
 * metadata service, STS and the container endpoint, and environments are given as maps. Each
 * context shares the fixed clock fixed_now, so expiry times in the answers turn into exact
 * offsets. Failures are told apart by Kind: NotLoaded lets the chain try the next provider, while
 * InvalidConfiguration stops it, as DefaultChain shows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>
#include <vector>

#include "aws_test_support.h"
#include "ostrel_client/auth/aws/loader.h"
#include "ostrel_client/auth/aws/providers.h"

namespace ostrel_client::auth::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace ostrel_client::auth::aws::test_support;
using Kind = CredentialsError::Kind;

// Handed to every context as its clock. The answers below set their Expiration one, two or six
// hours after this instant, and the tests compare expiry against these offsets.
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;
}

// Every test environment points the metadata service at a closed loopback port unless it says otherwise,
// so no test ever reaches for the real link-local address.
ProviderContext context_with(std::map<std::string, std::string> variables, Connector connect = {}) {
  // try_emplace keeps any value the caller set and only fills in the missing ones. The file
  // defaults point at paths that do not exist, so the host's own config and credentials files are
  // never read.
  variables.try_emplace("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1");
  variables.try_emplace("AWS_CONFIG_FILE", "/nonexistent/config");
  variables.try_emplace("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
  const auto environment = Environment::from_map(variables);
  // The region "us-east-1" given here shows up in the STS signing scope that
  // AssumesRolesFromSourceProfilesAndWebIdentity checks.
  return ProviderContext{environment, std::make_shared<HttpClient>(environment, std::move(connect)),
                         fixed_now,   "us-east-1",
                         300ms,       300ms,
                         2s};
}

// A transport that records every address an exchange would connect to, and refuses it: nothing it is
// given reaches the network.
struct ConnectionRecorder {
  // Shared with every connector handed out, so addresses recorded inside a provider stay visible
  // through the recorder after the provider is gone.
  std::shared_ptr<std::vector<std::string>> contacted = std::make_shared<std::vector<std::string>>();

  Connector connector() const {
    return [contacted = contacted](boost::beast::tcp_stream&,
                                   const boost::asio::ip::tcp::resolver::results_type& endpoints)
               -> boost::asio::awaitable<boost::system::error_code> {
      for (const auto& entry : endpoints) {
        contacted->push_back(entry.endpoint().address().to_string() + ":" +
                             std::to_string(entry.endpoint().port()));
      }
      // Every endpoint is recorded before the refusal, so the list shows all the addresses a
      // connection would have tried.
      co_return boost::asio::error::connection_refused;
    };
  }
};

CredentialsResult provide(CredentialsProvider& provider) {
  return run(provider.provide_credentials());
}

// Its Expiration is six hours after fixed_now, which is what the IMDS and parser tests expect as
// expiry.
constexpr std::string_view IMDS_CREDENTIALS_JSON =
    R"({"Code":"Success","LastUpdated":"2026-03-01T09:00:00Z","Type":"AWS-HMAC","AccessKeyId":"ASIAIMDS",)"
    R"("SecretAccessKey":"imds-secret","Token":"imds-token","Expiration":"2026-03-01T16:00:00Z"})";

// The instance metadata service, v2: a session token first, then the role name and its credentials.
struct FakeImds {
  std::string role = "app-role";
  std::string region = "eu-central-1";
  bool hang = false;
  TestHttpServer server{[this](const TestHttpRequest& request) { return answer(request); }};

  // hang beats every other rule. Any request other than the token PUT must be a GET carrying the
  // issued session token, or it gets 401. An empty role makes the role listing 404, the way an
  // instance without a role answers.
  TestHttpResponse answer(const TestHttpRequest& request) {
    if (hang) return TestHttpResponse{.hang = true};
    if (request.method == "PUT" && request.target == "/latest/api/token") {
      // A token PUT without the TTL header is refused with 400, so a provider that leaves the
      // header out cannot get a session token.
      if (request.headers.count("x-aws-ec2-metadata-token-ttl-seconds") == 0) return {400, ""};
      return {200, "imds-session-token"};
    }
    if (request.method != "GET" || !request.headers.contains("x-aws-ec2-metadata-token") ||
        request.headers.at("x-aws-ec2-metadata-token") != "imds-session-token") {
      return {401, ""};
    }
    if (request.target == "/latest/meta-data/iam/security-credentials/") {
      // The role name comes back with a trailing newline. The credentials request in
      // SessionTokenThenRoleThenCredentials is for ".../app-role" with no newline, so the provider
      // must strip it.
      return role.empty() ? TestHttpResponse{404, ""} : TestHttpResponse{200, role + "\n"};
    }
    if (request.target == "/latest/meta-data/iam/security-credentials/" + role) {
      return {200, std::string(IMDS_CREDENTIALS_JSON)};
    }
    if (request.target == "/latest/meta-data/placement/region") return {200, region};
    return {404, ""};
  }
};

// Static environment keys come back with no expiry. In the failing rows, an empty
// AWS_ACCESS_KEY_ID counts as unset, and the key id is checked before the secret, so the second
// row names the key id even though a secret is present.
TEST(EnvironmentProvider, ReadsKeysAndFallsThroughWhenUnset) {
  auto full = EnvironmentProvider(Environment::from_map(
      {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "SECRET"}, {"AWS_SESSION_TOKEN", "TOKEN"}}));
  const auto credentials = provide(full);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->access_key_id, "AKID");
  EXPECT_EQ(credentials->secret_access_key, "SECRET");
  EXPECT_EQ(credentials->session_token, "TOKEN");
  EXPECT_EQ(credentials->expiry, std::nullopt);

  struct Case {
    std::map<std::string, std::string> variables;
    std::string_view message;
  };
  const Case cases[] = {
      {{}, "AWS_ACCESS_KEY_ID is not set"},
      {{{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "S"}}, "AWS_ACCESS_KEY_ID is not set"},
      {{{"AWS_ACCESS_KEY_ID", "AKID"}}, "AWS_SECRET_ACCESS_KEY is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto provider = EnvironmentProvider(Environment::from_map(c.variables));
    const auto missing = provide(provider);
    EXPECT_FALSE(missing.has_value());
    // On an unexpected success the loop moves on rather than calling error() on a value.
    if (missing) continue;
    EXPECT_EQ(missing.error().kind, Kind::NotLoaded);
    EXPECT_EQ(missing.error().message, c.message);
  }
}

// The config file names profiles as "[profile work]" and the default as "[default]", while the
// credentials file uses bare names. Both accept '#' and ';' comments, even after a section header,
// and an indented nested property such as "s3 =" is skipped.
TEST(ProfileProvider, StaticKeysFromTheSelectedProfile) {
  TempDir dir;
  const auto config =
      dir.write("config",
                "# comment\n[default]\nregion = us-west-2\n\n[profile work]\naws_access_key_id = "
                "CONFIGKEY\naws_secret_access_key = config-secret\ns3 =\n  max_concurrency = 4\n"
                "[bare]\naws_access_key_id = IGNORED\naws_secret_access_key = ignored\n");
  const auto credentials =
      dir.write("credentials",
                "[default]\naws_access_key_id=DEFAULTKEY\naws_secret_access_key=default-secret\n"
                "; comment\n[work] ; trailing comment\naws_access_key_id = CREDKEY\n"
                "aws_session_token = work-token\n");
  struct Case {
    std::optional<std::string> profile;
    std::string_view access_key, secret_key;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {std::nullopt, "DEFAULTKEY", "default-secret", std::nullopt},
      // The credentials file wins key by key over the config file.
      {"work", "CREDKEY", "config-secret", "work-token"},
  };
  // Each row builds a fresh provider, so nothing carries over between profiles.
  for (const Case& c : cases) {
    std::map<std::string, std::string> variables{{"AWS_CONFIG_FILE", config},
                                                 {"AWS_SHARED_CREDENTIALS_FILE", credentials}};
    if (c.profile) variables["AWS_PROFILE"] = *c.profile;
    SCOPED_TRACE("profile " + c.profile.value_or("(none)"));
    ProfileProvider provider(context_with(variables));
    const auto result = provide(provider);
    EXPECT_TRUE(result.has_value()) << result.error().context();
    if (!result) continue;
    EXPECT_EQ(result->access_key_id, c.access_key);
    EXPECT_EQ(result->secret_access_key, c.secret_key);
    EXPECT_EQ(result->session_token, c.token);
  }

  // "[bare]" in the config file is not a profile; asked for by name it is missing.
  ProfileProvider bare(context_with({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "bare"}}));
  // This counts as InvalidConfiguration and not NotLoaded, because the profile was asked for by
  // name.
  const auto missing = provide(bare);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::InvalidConfiguration);
  EXPECT_EQ(missing.error().message,
            "profile 'bare' was not found in the shared config or credentials files");
}

// With no files at all, or a default profile without keys, the provider reports NotLoaded so a
// chain can go on. A property line without '=', an unterminated header or a directory given as the
// file is InvalidConfiguration. Errors name the file and, where parsing failed, the line.
TEST(ProfileProvider, FallsThroughWithoutFilesOrKeysAndFailsOnBrokenFiles) {
  TempDir dir;
  const auto region_only = dir.write("config", "[default]\nregion = us-west-2\n");
  const auto broken = dir.write("broken", "[default]\naws_access_key_id\n");
  const auto unterminated = dir.write("unterminated", "[default\n");
  struct Case {
    std::map<std::string, std::string> variables;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {{}, Kind::NotLoaded, "profile 'default' was not found in the shared config or credentials files"},
      {{{"AWS_CONFIG_FILE", region_only}}, Kind::NotLoaded, "profile 'default' has no credentials"},
      {{{"AWS_CONFIG_FILE", broken}},
       Kind::InvalidConfiguration,
       "could not parse profile file " + broken +
           ": line 2 is neither a section header nor a property inside one"},
      {{{"AWS_CONFIG_FILE", unterminated}},
       Kind::InvalidConfiguration,
       "could not parse profile file " + unterminated + ": line 1 is not a valid section header"},
      {{{"AWS_CONFIG_FILE", dir.path().string()}},
       Kind::InvalidConfiguration,
       "could not read profile file " + dir.path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProfileProvider provider(context_with(c.variables));
    const auto result = provide(provider);
    EXPECT_FALSE(result.has_value());
    if (result) continue;
    EXPECT_EQ(result.error().kind, c.kind);
    // StartsWith because the read error may carry more detail after the path.
    EXPECT_THAT(result.error().message, StartsWith(c.message));
  }
}

TEST(ProfileProvider, HomeDirectoryHoldsTheDefaultFiles) {
  TempDir home;
  home.write(".aws/credentials",
             "[default]\naws_access_key_id = HOMEKEY\naws_secret_access_key = home-secret\n");
  const auto environment = Environment::from_map({{"HOME", home.path().string()}});
  // Only three context fields are given here, and with no file variables set the default
  // credentials file under HOME/.aws is found.
  ProfileProvider provider(
      ProviderContext{environment, std::make_shared<HttpClient>(environment), fixed_now});
  const auto result = provide(provider);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->access_key_id, "HOMEKEY");
}

// Each credential source the provider does not handle is named in an InvalidConfiguration error,
// and so fails instead of quietly falling through. Both SSO forms share one message. A role_arn
// with neither source_profile nor web_identity_token_file is also refused.
TEST(ProfileProvider, SourcesThisLayerLacksAreNamed) {
  TempDir dir;
  const auto config = dir.write("config",
                                "[profile process]\ncredential_process = /bin/creds\n"
                                "[profile sso]\nsso_session = corp\nsso_account_id = 1\n"
                                "[profile legacy-sso]\nsso_start_url = https://corp.example/start\n"
                                "[profile instance-role]\nrole_arn = arn:aws:iam::1:role/r\n"
                                "credential_source = Ec2InstanceMetadata\n"
                                "[profile dangling]\nrole_arn = arn:aws:iam::1:role/r\n");
  struct Case {
    std::string profile;
    std::string message;
  };
  const Case cases[] = {
      {"process",
       "profile 'process' gets its credentials from credential_process, which this client does not support"},
      {"sso",
       "profile 'sso' gets its credentials from SSO (sso_session / sso_start_url), which this client "
       "does not support"},
      {"legacy-sso",
       "profile 'legacy-sso' gets its credentials from SSO (sso_session / sso_start_url), which this "
       "client does not support"},
      {"instance-role",
       "profile 'instance-role' gets its credentials from credential_source, which this client does not "
       "support"},
      {"dangling", "profile 'dangling' has role_arn but neither source_profile nor web_identity_token_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    ProfileProvider provider(context_with({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", c.profile}}));
    const auto result = provide(provider);
    EXPECT_FALSE(result.has_value());
    if (result) continue;
    EXPECT_EQ(result.error().kind, Kind::InvalidConfiguration);
    EXPECT_EQ(result.error().message, c.message);
  }
}

// A local HTTPS STS answering AssumeRole and AssumeRoleWithWebIdentity with credentials named after the
// action, and the variables that make the providers use it.
struct FakeStsForProviders {
  TempDir dir;
  // The action is matched in the body for the web identity form and in the query target for
  // AssumeRole. The trailing '&' keeps "AssumeRole" from matching "AssumeRoleWithWebIdentity".
  // Every success expires one hour after fixed_now.
  TestHttpServer server{
      [](const TestHttpRequest& request) {
        const bool web = request.body.find("Action=AssumeRoleWithWebIdentity") != std::string::npos;
        const bool role = request.target.find("Action=AssumeRole&") != std::string::npos;
        if (!web && !role) return TestHttpResponse{400, "<Error><Code>Bad</Code></Error>"};
        const std::string key = web ? "ASIAWEB" : "ASIAROLE";
        return TestHttpResponse{200, "<R><Credentials><AccessKeyId>" + key +
                                         "</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
                                         "<SessionToken>t</SessionToken><Expiration>2026-03-01T11:00:00Z"
                                         "</Expiration></Credentials></R>"};
      },
      server_certificate()};
  // Writes the CA file again on each call and routes STS calls to the fake server over https.
  std::map<std::string, std::string> variables() {
    return {{"SSL_CERT_FILE", dir.write("ca.pem", test_ca().certificate_pem())},
            {"AWS_ENDPOINT_URL_STS", server.url()}};
  }
};

// Each row checks the key returned and how many STS calls it took. chained needs two, first
// admin's role and then its own. self uses the static keys in its own section as the source. A
// source_profile cycle and a source without keys fail before any STS call.
TEST(ProfileProvider, AssumesRolesFromSourceProfilesAndWebIdentity) {
  FakeStsForProviders sts;
  const auto token_file = sts.dir.write("token", "header.payload.signature\n");
  const auto config = sts.dir.write(
      "config",
      "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
      "[profile admin]\nrole_arn = arn:aws:iam::1:role/admin\nsource_profile = base\nrole_session_name = me\n"
      "[profile chained]\nrole_arn = arn:aws:iam::1:role/chained\nsource_profile = admin\n"
      "[profile self]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = self\n"
      "aws_access_key_id = AKIDSELF\naws_secret_access_key = self-secret\n"
      "[profile web]\nrole_arn = arn:aws:iam::1:role/web\nweb_identity_token_file = " +
          token_file +
          "\n[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
          "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
          "[profile keyless]\nregion = us-east-1\n"
          "[profile from-keyless]\nrole_arn = arn:aws:iam::1:role/k\nsource_profile = keyless\n");
  struct Case {
    std::string profile;
    std::optional<std::string> access_key;
    std::string error = {};
    std::size_t sts_calls = 0;
  };
  const Case cases[] = {
      {"admin", "ASIAROLE", {}, 1},
      {"chained", "ASIAROLE", {}, 2},
      {"self", "ASIAROLE", {}, 1},
      {"web", "ASIAWEB", {}, 1},
      {"loop-a", std::nullopt, "profile 'loop-b' has a source_profile cycle through 'loop-a'"},
      {"from-keyless", std::nullopt, "source profile 'keyless' has no credentials"},
  };
  // The fake server's request log grows across rows, so each row's call count is the difference
  // from the running total.
  std::size_t calls_before = 0;
  for (const Case& c : cases) {
    auto variables = sts.variables();
    variables["AWS_CONFIG_FILE"] = config;
    variables["AWS_PROFILE"] = c.profile;
    ProfileProvider provider(context_with(variables));
    SCOPED_TRACE(c.profile);
    const auto result = provide(provider);
    const auto requests = sts.server.requests();
    EXPECT_EQ(requests.size() - calls_before, c.sts_calls);
    calls_before = requests.size();
    if (c.access_key) {
      EXPECT_TRUE(result.has_value()) << result.error().context();
      if (!result) continue;
      EXPECT_EQ(result->access_key_id, *c.access_key);
      EXPECT_EQ(result->expiry, fixed_now() + 1h);
    } else {
      EXPECT_FALSE(result.has_value());
      if (result) continue;
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  // The request log now holds, in order: admin, chained twice, self and web, so indices 0 to 4
  // match those rows.
  const auto requests = sts.server.requests();
  // admin: signed with the base profile's key and the configured session name.
  EXPECT_THAT(requests[0].target, HasSubstr("RoleSessionName=me&"));
  // The signing scope starts with the base profile's key and includes the context's region and the
  // sts service, all URL-encoded.
  EXPECT_THAT(requests[0].target, HasSubstr("X-Amz-Credential=AKIDBASE%2F20260301%2Fus-east-1%2Fsts%2F"));
  // chained: admin's role first, then the chained role signed with admin's temporary key.
  EXPECT_THAT(requests[1].target, HasSubstr("role%2Fadmin"));
  EXPECT_THAT(requests[2].target, HasSubstr("role%2Fchained"));
  EXPECT_THAT(requests[2].target, HasSubstr("X-Amz-Credential=ASIAROLE%2F"));
  EXPECT_THAT(requests[2].target, HasSubstr("X-Amz-Security-Token=t&"));
  EXPECT_THAT(requests[3].target, HasSubstr("X-Amz-Credential=AKIDSELF%2F"));
  EXPECT_THAT(requests[4].body, HasSubstr("WebIdentityToken=header.payload.signature"));
}

// The token file's trailing newline is dropped, and the form body lists its parameters in sorted
// order with the role ARN URL-encoded. Missing variables give NotLoaded, while an unreadable token
// file is a ProviderError whose context chains the causes.
TEST(WebIdentityProvider, ExchangesTheTokenFileForRoleCredentials) {
  FakeStsForProviders sts;
  const auto token_file = sts.dir.write("token", "eyJ.token\n");
  auto variables = sts.variables();
  variables["AWS_WEB_IDENTITY_TOKEN_FILE"] = token_file;
  variables["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/pod";
  variables["AWS_ROLE_SESSION_NAME"] = "pod-session";
  WebIdentityProvider provider(context_with(variables));
  const auto result = provide(provider);
  ASSERT_TRUE(result.has_value()) << result.error().context();
  EXPECT_EQ(result->access_key_id, "ASIAWEB");
  const auto requests = sts.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fpod&"
            "RoleSessionName=pod-session&Version=2011-06-15&WebIdentityToken=eyJ.token");

  struct Case {
    std::map<std::string, std::string> variables;
    Kind kind;
    std::string context;
  };
  const Case cases[] = {
      {{}, Kind::NotLoaded, "AWS_WEB_IDENTITY_TOKEN_FILE is not set"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file}}, Kind::NotLoaded, "AWS_ROLE_ARN is not set"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/token"}, {"AWS_ROLE_ARN", "arn"}},
       Kind::ProviderError,
       "could not read the web identity token: could not open /nonexistent/token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    WebIdentityProvider failing(context_with(c.variables));
    const auto failed = provide(failing);
    EXPECT_FALSE(failed.has_value());
    if (failed) continue;
    EXPECT_EQ(failed.error().kind, c.kind);
    EXPECT_EQ(failed.error().context(), c.context);
  }
}

// The three rows differ only in the Authorization header: none, taken from the variable, or taken
// from the token file. When both are set, the file wins and its trailing newline is dropped.
// Expiry is two hours after fixed_now.
TEST(ContainerProvider, FullUriWithAuthorizationToken) {
  TempDir dir;
  const auto token_file = dir.write("token", "file-token\n");
  TestHttpServer server([](const TestHttpRequest& request) {
    if (request.target != "/v2/credentials") return TestHttpResponse{404, ""};
    return TestHttpResponse{
        200, R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"c-secret","Token":"c-token",)"
             R"("Expiration":"2026-03-01T12:00:00Z","RoleArn":"arn"})"};
  });
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/v2/credentials"}}, std::nullopt},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/v2/credentials"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"}},
       "env-token"},
      // The token file wins over the variable.
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/v2/credentials"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}},
       "file-token"},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(index));
    ContainerProvider provider(context_with(c.variables));
    const auto result = provide(provider);
    // The row is taken before the expectations, so a row whose provider fails still advances the
    // index that matches the server's request log.
    const std::size_t row = index++;
    EXPECT_TRUE(result.has_value()) << result.error().context();
    if (!result) continue;
    EXPECT_EQ(result->access_key_id, "ASIACONTAINER");
    EXPECT_EQ(result->session_token, "c-token");
    EXPECT_EQ(result->expiry, fixed_now() + 2h);
    // Each row makes one request to the shared server, so the row number picks its own request
    // from the log.
    const auto request = server.requests().at(row);
    if (c.authorization) {
      EXPECT_EQ(request.headers.at("authorization"), *c.authorization);
    } else {
      EXPECT_FALSE(request.headers.contains("authorization"));
    }
  }
}

// Over https with the test CA trusted, the URL passes the check. An answer without Token or
// Expiration is still accepted.
TEST(ContainerProvider, HttpsToAnyHost) {
  TempDir dir;
  TestHttpServer server(
      [](const TestHttpRequest&) {
        return TestHttpResponse{200, R"({"AccessKeyId":"ASIATLS","SecretAccessKey":"s"})"};
      },
      server_certificate());
  ContainerProvider provider(
      context_with({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds"},
                    {"SSL_CERT_FILE", dir.write("ca.pem", test_ca().certificate_pem())}}));
  const auto result = provide(provider);
  ASSERT_TRUE(result.has_value()) << result.error().context();
  EXPECT_EQ(result->access_key_id, "ASIATLS");
}

// Plain http carries the credentials unencrypted: only loopback and the container agents' addresses.
// The refused addresses are never contacted: the check comes before the connection.
TEST(ContainerProvider, PlainHttpOnlyToLoopbackAndContainerAddresses) {
  // Non-loopback IPv4 and IPv6 addresses, the link-local metadata address and an IPv4-mapped IPv6
  // form are all refused. The mapped form does not pass as an IPv6 address.
  for (std::string_view url :
       {"http://192.0.2.10/creds", "http://169.254.169.254/creds", "http://10.0.0.1:8080/c",
        "http://[2001:db8::1]/creds", "http://[::ffff:192.0.2.10]/creds"}) {
    SCOPED_TRACE(url);
    ConnectionRecorder recorder;
    ContainerProvider provider(
        context_with({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", std::string(url)}}, recorder.connector()));
    const auto result = provide(provider);
    // Empty because the address check runs before the connector is called.
    EXPECT_THAT(*recorder.contacted, IsEmpty());
    EXPECT_FALSE(result.has_value());
    if (result) continue;
    EXPECT_EQ(result.error().kind, Kind::ProviderError);
    EXPECT_THAT(result.error().context(), HasSubstr("is not allowed"));
  }
  // A loopback address passes the check and is the one contacted.
  ConnectionRecorder recorder;
  ContainerProvider loopback(context_with(
      {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.2:1/creds"}}, recorder.connector()));
  EXPECT_THAT(provide(loopback).error().context(), HasSubstr("could not connect"));
  EXPECT_EQ(*recorder.contacted, std::vector<std::string>{"127.0.0.2:1"});
}

// No URL variable gives NotLoaded. An unsupported scheme, or a token with a CR LF that would add a
// header line to the request, is an InvalidConfiguration refused before any request.
TEST(ContainerProvider, ConfigurationErrors) {
  struct Case {
    std::map<std::string, std::string> variables;
    Kind kind;
    std::string context;
  };
  const Case cases[] = {
      {{},
       Kind::NotLoaded,
       "neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "ftp://127.0.0.1/x"}},
       Kind::InvalidConfiguration,
       "invalid container credentials URL: unsupported scheme 'ftp'"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/x"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Injected: 1"}},
       Kind::InvalidConfiguration,
       "the container authorization token contains a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    ContainerProvider provider(context_with(c.variables));
    const auto result = provide(provider);
    EXPECT_FALSE(result.has_value());
    if (result) continue;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().context(), c.context);
  }
}

// Expiry is parsed from Expiration, six hours after fixed_now for the IMDS answer. A Code other
// than Success, a non-object, a missing or non-string key, and an unparseable time are refused
// with the texts below.
TEST(ParseCredentialsJson, AcceptsTheAnswersAndRefusesBrokenOnes) {
  const auto imds = parse_credentials_json(IMDS_CREDENTIALS_JSON);
  ASSERT_TRUE(imds.has_value());
  EXPECT_EQ(imds->access_key_id, "ASIAIMDS");
  EXPECT_EQ(imds->expiry, fixed_now() + 6h);
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"not json", "the answer is not a JSON object"},
      {"[1]", "the answer is not a JSON object"},
      {R"({"Code":"AssumeRoleUnauthorizedAccess"})", "the answer's Code is AssumeRoleUnauthorizedAccess"},
      {R"({"AccessKeyId":"A"})", "the answer lacks AccessKeyId or SecretAccessKey"},
      {R"({"AccessKeyId":"A","SecretAccessKey":7})", "the answer lacks AccessKeyId or SecretAccessKey"},
      {R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"tomorrow"})",
       "the answer's Expiration is not a valid time"},
  };
  // error() is safe to call only because every row here is expected to fail.
  for (const Case& c : cases) EXPECT_EQ(parse_credentials_json(c.body).error(), c.error) << c.body;
}

// Four requests are made: the token PUT with a TTL of 21600 seconds, the role listing, then index
// 3 for the listed role's credentials. Index 2 is not checked here.
TEST(ImdsProvider, SessionTokenThenRoleThenCredentials) {
  FakeImds imds;
  ImdsProvider provider(context_with({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url() + "/"}}));
  const auto result = provide(provider);
  ASSERT_TRUE(result.has_value()) << result.error().context();
  EXPECT_EQ(result->access_key_id, "ASIAIMDS");
  EXPECT_EQ(result->secret_access_key, "imds-secret");
  EXPECT_EQ(result->session_token, "imds-token");
  EXPECT_EQ(result->expiry, fixed_now() + 6h);
  const auto requests = imds.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].headers.at("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(requests[1].target, "/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(requests[3].target, "/latest/meta-data/iam/security-credentials/app-role");
}

// Every row must end in NotLoaded within a second, so the chain can go on when no metadata service
// answers. When disabled, nothing is sent even to a live server. A silent server gets only the
// token PUT. The role-less fake gets the PUT and the listing.
TEST(ImdsProvider, FallsThroughQuicklyOffTheCloud) {
  FakeImds no_role;
  no_role.role.clear();
  FakeImds silent;
  silent.hang = true;
  struct Case {
    std::map<std::string, std::string> variables;
    std::string message;
    std::size_t requests;
    const FakeImds* server;
  };
  // Request counts on a fake are totals across rows. no_role appears twice, and this works because
  // the disabled row adds none.
  const Case cases[] = {
      {{{"AWS_EC2_METADATA_DISABLED", "TRUE"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", no_role.server.url()}},
       "the instance metadata service is disabled",
       0,
       &no_role},
      {{}, "the instance metadata service is unreachable", 0, nullptr},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", silent.server.url()}},
       "the instance metadata service is unreachable",
       1,
       &silent},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", no_role.server.url()}},
       "the instance has no IAM role attached",
       2,
       &no_role},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ImdsProvider provider(context_with(c.variables));
    const auto start = std::chrono::steady_clock::now();
    const auto result = provide(provider);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (c.server) {
      EXPECT_EQ(c.server->server.requests().size(), c.requests);
    }
    EXPECT_FALSE(result.has_value());
    if (result) continue;
    EXPECT_EQ(result.error().kind, Kind::NotLoaded);
    EXPECT_EQ(result.error().message, c.message);
  }
}

// The chain tries environment, then profile, then the rest, ending with instance metadata. The
// IMDS request count shows how far it went. A profile whose configured source is unsupported stops
// the chain with InvalidConfiguration before metadata is asked.
TEST(DefaultChain, OrderAndFallThrough) {
  FakeImds imds;
  TempDir dir;
  const auto credentials_file =
      dir.write("credentials", "[default]\naws_access_key_id = PROFILEKEY\naws_secret_access_key = p\n");
  const auto unsupported = dir.write("config", "[default]\ncredential_process = /bin/creds\n");
  const std::string imds_url = imds.server.url();
  struct Case {
    std::string name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> access_key;
    std::size_t imds_requests;
  };
  const Case cases[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"},
        {"AWS_SECRET_ACCESS_KEY", "e"},
        {"AWS_SHARED_CREDENTIALS_FILE", credentials_file},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}},
       "ENVKEY",
       0},
      {"profile before metadata",
       {{"AWS_SHARED_CREDENTIALS_FILE", credentials_file}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}},
       "PROFILEKEY",
       0},
      {"metadata last", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}}, "ASIAIMDS", 4},
      {"a configured source that fails stops the chain",
       {{"AWS_CONFIG_FILE", unsupported}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}},
       std::nullopt,
       0},
  };
  std::size_t imds_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = default_credentials_chain(context_with(c.variables));
    const auto result = provide(*chain);
    // Counted as the growth of the fake's log since the previous row.
    EXPECT_EQ(imds.server.requests().size() - imds_before, c.imds_requests);
    imds_before = imds.server.requests().size();
    if (c.access_key) {
      EXPECT_TRUE(result.has_value()) << result.error().context();
      if (!result) continue;
      EXPECT_EQ(result->access_key_id, *c.access_key);
    } else {
      EXPECT_FALSE(result.has_value());
      if (result) continue;
      // The chain keeps the provider's message and adds which provider it was trying.
      EXPECT_EQ(result.error().kind, Kind::InvalidConfiguration);
      EXPECT_EQ(result.error().context(),
                "profile 'default' gets its credentials from credential_process, which this client does not "
                "support: while trying the profile provider");
    }
  }
}

// With nothing set, the NotLoaded error lists each provider's reason in chain order. StartsWith
// because the connect failure's detail follows.
TEST(DefaultChain, NothingConfiguredListsEveryProvider) {
  auto chain = default_credentials_chain(context_with({}));
  const auto result = provide(*chain);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::NotLoaded);
  EXPECT_THAT(
      result.error().context(),
      StartsWith("no AWS credentials found (environment: AWS_ACCESS_KEY_ID is not set; profile: profile "
                 "'default' was not found in the shared config or credentials files; web identity: "
                 "AWS_WEB_IDENTITY_TOKEN_FILE is not set; container: neither "
                 "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set; "
                 "instance metadata: the instance metadata service is unreachable: PUT "
                 "http://127.0.0.1:1/latest/api/token: could not connect: "));
}

// A non-empty option wins, while an empty one is ignored. AWS_REGION beats AWS_DEFAULT_REGION, and
// both beat the profile's region, taken from AWS_PROFILE or default. Metadata is asked only when
// none of these is set, and a disabled or missing service leaves no region.
TEST(RegionChain, OptionThenEnvironmentThenProfileThenMetadata) {
  FakeImds imds;
  TempDir dir;
  const auto config =
      dir.write("config", "[default]\nregion = ap-south-1\n[profile other]\nregion = sa-east-1\n");
  const std::string imds_url = imds.server.url();
  struct Case {
    std::optional<std::string> option;
    std::map<std::string, std::string> variables;
    std::optional<std::string> region;
  };
  const Case cases[] = {
      {"us-west-1",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}, {"AWS_CONFIG_FILE", config}},
       "us-west-1"},
      {"", {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}}, "eu-west-1"},
      {std::nullopt, {{"AWS_DEFAULT_REGION", "eu-west-2"}, {"AWS_CONFIG_FILE", config}}, "eu-west-2"},
      {std::nullopt,
       {{"AWS_CONFIG_FILE", config}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}},
       "ap-south-1"},
      {std::nullopt, {{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "other"}}, "sa-east-1"},
      {std::nullopt, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}}, "eu-central-1"},
      {std::nullopt,
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(resolve_region(c.option, context_with(c.variables))), c.region)
        << c.option.value_or("-") << " -> " << c.region.value_or("none");
  }
}

// The region comes from the environment and is also written into the context the chain uses. The
// chain then returns the environment keys, and metadata is disabled so nothing is contacted.
TEST(LoadAwsConfig, SettlesTheRegionAndBuildsTheChain) {
  const auto config = run(load_aws_config(
      std::nullopt,
      LoaderSettings{.environment = Environment::from_map({{"AWS_REGION", "us-east-2"},
                                                           {"AWS_ACCESS_KEY_ID", "AKID"},
                                                           {"AWS_SECRET_ACCESS_KEY", "S"},
                                                           {"AWS_EC2_METADATA_DISABLED", "true"}}),
                     .clock = fixed_now}));
  EXPECT_EQ(config.region, "us-east-2");
  EXPECT_EQ(config.context.region, "us-east-2");
  const auto credentials = run(config.credentials_provider->provide_credentials());
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->access_key_id, "AKID");
}

}  // namespace
}  // namespace ostrel_client::auth::aws
