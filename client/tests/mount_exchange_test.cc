/*
 * Tests the client's exchange with the mount server: the checks it applies to a parsed answer,
 * server-name parsing, and the full request/response exchange over plain TCP and TLS against a
 * local test server. The validation tests call validate_endpoint_data directly with a fixed clock.
 * The exchange tests go through exchange_with_mount_server, run to completion by the exchange
 * helper below. They check the request bytes the server received, the classification of each
 * failure as retryable or permanent, and the log lines, which must never carry the token or
 * signature.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "ostrel_client/auth/mount/exchange.h"
#include "ostrel_test_support/fake_identity_signer.h"
#include "ostrel_test_support/fake_resolver.h"
#include "ostrel_test_support/mount_server.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::auth {
namespace {

namespace asio = boost::asio;
using datetime::UtcDateTime;
using ostrel_test_support::FakeIdentitySigner;
using ostrel_test_support::MountAnswer;
using ostrel_test_support::MountStep;
using ostrel_test_support::TestCertificateAuthority;
using ostrel_test_support::TestMountServer;
using sollan_common::debug::debug;
using sollan_common::log::LogCapture;

// Only called with well-formed literals, because the optional returned by parse_rfc3339 is
// dereferenced without a check.
UtcDateTime at(const char* text) {
  return datetime::parse_rfc3339(text)->utc;
}

// Baseline answer that validation accepts; each test copies it and changes only the fields under
// test. Its expiry is one hour after `now`.
EndpointData ok_data() {
  EndpointData data;
  data.ok = true;
  data.file_system_id = "dsk-00000000000000ab";
  data.endpoint = "10.0.0.5";
  data.endpoint_port = "9000";
  data.expiry = at("2024-05-01T13:00:00Z");
  data.signature = "SECRET-SIGNATURE";
  return data;
}

// Fixed clock handed to every validate_endpoint_data call, so expiry caps and skew checks give the
// same result on every run.
const UtcDateTime now = at("2024-05-01T12:00:00Z");

TEST(ValidateEndpointData, ErrorAnswersMapByCode) {
  const std::string unknown = "Unknown error. Are you using the latest version of Ostrel CLI?\nError: ";
  const struct {
    std::optional<std::string> error;
    std::uint32_t code;
    AuthenticationResult expected;
  } cases[] = {
      {std::nullopt, 0, AuthenticationResult::permanent("")},
      {"gone", 0, AuthenticationResult::permanent("gone")},
      {"busy", 1000, AuthenticationResult::retryable("busy")},
      {"odd", 5, AuthenticationResult::permanent(unknown + "odd")},
      {"odd", 999, AuthenticationResult::permanent(unknown + "odd")},
      {"new", 1001, AuthenticationResult::permanent(unknown + "new")},
  };
  // Answers with ok=false never yield a state. Code 0 passes the server text through as permanent,
  // with an absent error giving an empty text. Code 1000 is the retryable case. Codes 5, 999 and
  // 1001 get the unknown-error prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.value_or("no error") + ", code " + std::to_string(c.code));
    auto data = ok_data();
    data.ok = false;
    data.error = c.error;
    data.error_code = c.code;
    auto result = validate_endpoint_data(data, "line", "token", std::nullopt, now);
    EXPECT_FALSE(result);
    // Skips the comparison when validation wrongly succeeded, since error() must not be read from
    // a successful expected.
    if (result) continue;
    EXPECT_EQ(result.error(), c.expected);
  }
  // Code 1 with the "token" strategy produces the authentication-failed guidance naming the Token
  // method rather than the server text.
  auto data = ok_data();
  data.ok = false;
  data.error_code = 1;
  auto result = validate_endpoint_data(data, "line", "token", std::nullopt, now);
  EXPECT_TRUE(result.error().text.starts_with("Authentication failed.")) << result.error().text;
  EXPECT_NE(result.error().text.find("Authentication method used: Token\n"), std::string::npos);
}

TEST(ValidateEndpointData, RefusesWhatCannotBeUsed) {
  const struct {
    const char* file_system_id;
    const char* endpoint;
    const char* expiry;
    AuthenticationResult expected;
  } cases[] = {
      {"disk-1", "10.0.0.5", "2024-05-01T13:00:00Z",
       AuthenticationResult::retryable("Could not parse file system ID: disk-1")},
      {"dsk-00000000000000ab", "data.example.test", "2024-05-01T13:00:00Z",
       AuthenticationResult::retryable("Could not parse endpoint: invalid socket address syntax")},
      {"dsk-00000000000000ab", "::1", "2024-05-01T13:00:00Z",
       AuthenticationResult::retryable("Could not parse endpoint: invalid socket address syntax")},
      {"dsk-00000000000000ab", "10.0.0.5", "2024-05-01T11:54:00Z",
       AuthenticationResult::retryable("Control plane returned expired authentication token")},
      {"dsk-00000000000000ab", "10.0.0.5", "1970-01-01T00:00:00Z",
       AuthenticationResult::retryable("Control plane returned expired authentication token")},
  };
  // Each row breaks exactly one field of an otherwise good answer; all of these refusals are
  // retryable.
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)));
    auto data = ok_data();
    data.file_system_id = c.file_system_id;
    data.endpoint = c.endpoint;
    data.expiry = at(c.expiry);
    auto result = validate_endpoint_data(data, "line", "token", std::nullopt, now);
    EXPECT_FALSE(result);
    if (result) continue;
    EXPECT_EQ(result.error(), c.expected);
  }
}

// Expiry is capped at now+10s: 13:00 becomes 12:00:10, while 12:00:05.5 is already below the cap
// and kept. 11:58 is two minutes in the past, inside the five-minute skew allowance, so it is kept
// with a warning.
TEST(ValidateEndpointData, ExpiryIsCappedAndStaleAnswersAreWarnedAbout) {
  const struct {
    const char* expiry;
    const char* kept;
    std::vector<std::string> lines;
  } cases[] = {
      {"2024-05-01T13:00:00Z", "2024-05-01T12:00:10Z", {}},
      {"2024-05-01T12:00:05.5Z", "2024-05-01T12:00:05.500Z", {}},
      {"2024-05-01T11:58:00Z",
       "2024-05-01T11:58:00Z",
       {"Control plane returned token with expiry in the past (possible clock skew): "
        "expiry=2024-05-01T11:58:00Z, "
        "now=2024-05-01T12:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    // Captures only warnings and above from the mount target, so an empty expected list also
    // proves that no warning was logged for the fresh expiries.
    LogCapture log("ostrel_client::auth::mount=warn");
    auto data = ok_data();
    data.expiry = at(c.expiry);
    auto state = validate_endpoint_data(data, "line", "token", std::nullopt, now);
    EXPECT_TRUE(state) << debug(state.error());
    if (!state) continue;
    EXPECT_EQ(debug(state->expiry), c.kept);
    EXPECT_EQ(log.messages(), c.lines);
  }
  // 11:54 is six minutes before now, beyond the five-minute allowance, so it is refused and logged
  // at error level with the allowance in the text.
  LogCapture log("ostrel_client::auth::mount=error");
  auto data = ok_data();
  data.expiry = at("2024-05-01T11:54:00Z");
  (void)validate_endpoint_data(data, "line", "token", std::nullopt, now);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Control plane returned expired authentication token: "
                                      "expiry=2024-05-01T11:54:00Z, now=2024-05-01T12:00:00Z, "
                                      "clock_skew_allowance=5min"}));
}

TEST(ValidateEndpointData, GrantsTheStateAndNeverLogsTheLine) {
  LogCapture log;
  auto data = ok_data();
  data.endpoint = "10.0.0.5";
  // The read endpoints arrive out of order; validation puts the one matching the primary endpoint
  // first.
  data.read_endpoints = {{"10.0.0.9", "1", "a"}, {"10.0.0.5", "2", "b"}};
  const std::string line = R"({"Signature":"SECRET-SIGNATURE"})"
                           "\n";
  // The raw answer line contains the signature and is kept verbatim in the state, but only its
  // length may reach the log.
  auto state = validate_endpoint_data(data, line, "token", std::nullopt, now);
  ASSERT_TRUE(state) << debug(state.error());
  EXPECT_EQ(state->endpoint_response, line);
  EXPECT_EQ(resolver::to_string(state->endpoint), "10.0.0.5:9000");
  // The numeric ID is taken from the hex digits of the "dsk-" form, so "…00ab" gives 0xab.
  EXPECT_EQ(state->file_system_id.value, 0xabu);
  EXPECT_EQ(debug(state->read_endpoints),
            debug(std::vector<EndpointInfo>{{"10.0.0.5", "2", "b"}, {"10.0.0.9", "1", "a"}}));
  // The line is 32 bytes of JSON plus its newline, hence "33 bytes"; the signature itself is never
  // printed.
  EXPECT_EQ(
      log.messages("ostrel_client::auth::mount"),
      (std::vector<std::string>{"Authentication response - expiry: 2024-05-01T13:00:00Z, file system id: "
                                "dsk-00000000000000ab, endpoint: 10.0.0.5:9000, response: 33 bytes"}));

  data.endpoint = "::1";
  data.endpoint_port = "9000";
  // A bracketed IPv6 literal is accepted and printed back bracketed with the port, whereas bare
  // "::1" is refused above.
  data.endpoint = "[::1]";
  state = validate_endpoint_data(data, line, "token", std::nullopt, now);
  ASSERT_TRUE(state) << debug(state.error());
  EXPECT_EQ(resolver::to_string(state->endpoint), "[::1]:9000");
}

TEST(ServerName, AddressesAndDnsNamesOnly) {
  const struct {
    const char* text;
    bool address;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true, true},  {"::1", true, true},       {"mount.example.test", false, true},
      {"localhost", false, true}, {"[", false, false},       {"", false, false},
      {"my host", false, false},  {"-a.test", false, false}, {"[::1]", false, false},
  };
  // A bare IP literal comes back as an asio address, a DNS name as the other alternative.
  // Brackets, spaces, an empty string and a leading hyphen are all refused.
  for (const auto& c : cases) {
    auto name = parse_server_name(c.text);
    EXPECT_EQ(name.has_value(), c.valid) << c.text;
    if (name) {
      EXPECT_EQ(std::holds_alternative<asio::ip::address>(*name), c.address) << c.text;
    }
  }
}

// Runs one exchange on a private I/O context.
ExchangeOutcome exchange(const MountServerSettings& settings,
                         RequestFields fields = {"dsk-00000000000000ab", false, true}) {
  // The request fields are captured by value and handed out by the lambda on each call.
  return ostrel_test_support::run(exchange_with_mount_server(settings, [fields] { return fields; }));
}

// insecure=true makes the exchange use plain TCP, which the logs report as tls=n/a.
MountServerSettings plain_settings(const TestMountServer& server) {
  MountServerSettings settings;
  settings.control_server = server.address();
  settings.tls_server_name = "127.0.0.1";
  settings.insecure = true;
  settings.token = "TOKEN-VALUE";
  return settings;
}

// Every lookup throws.
class ThrowingResolver final : public resolver::HostResolver {
 public:
  // Used to prove that an exception from inside the exchange reaches the caller instead of being
  // reported as a timeout.
  std::expected<std::vector<resolver::SocketAddress>, std::string> resolve(
      const resolver::HostPort&) override {
    throw std::runtime_error("resolver out of order");
  }
};

// The exchange races its deadline; an exception it ends with must not pass for the deadline.
TEST(MountExchange, AnExceptionOfTheExchangeIsRethrownNotTakenForATimeOut) {
  TestMountServer server;
  ThrowingResolver resolver;
  MountServerSettings settings = plain_settings(server);
  // A host name rather than an IP literal, so the exchange has to consult the resolver.
  settings.control_server = fmt::format("localhost:{}", server.port());
  settings.resolver = &resolver;
  EXPECT_THROW(exchange(settings), std::runtime_error);
  // The throw happens before any connection, so the server records no request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(MountExchange, PlainTcpSendsTheRequestAndKeepsTheAnswerLine) {
  TestMountServer server;
  server.set_answer(MountAnswer{.read_endpoints = {{{"10.0.0.9", "1", "r9"}, {"127.0.0.1", "2", "r1"}}}});
  auto outcome = exchange(plain_settings(server));
  ASSERT_TRUE(outcome.result) << debug(outcome.result.error());
  EXPECT_EQ(
      server.requests(),
      (std::vector<std::string>{
          R"({"FileSystemId":"dsk-00000000000000ab","AuthenticationStrategy":"token",)"
          R"("AuthenticationToken":"TOKEN-VALUE","EnableLeaderlessReads":false,"IsFirstMount":true})"}));
  // The state keeps the whole answer line, including its trailing newline.
  const auto& state = *outcome.result;
  EXPECT_TRUE(state.endpoint_response.starts_with(R"({"Ok":true,)"));
  EXPECT_TRUE(state.endpoint_response.ends_with("}\n"));
  EXPECT_EQ(resolver::to_string(state.endpoint), "127.0.0.1:9000");
  EXPECT_EQ(state.read_endpoints.front().endpoint_server_name, "r1");
  // The 10-second expiry cap applies to real answers too, measured against the current clock.
  EXPECT_LE(state.expiry, UtcDateTime::now().plus(std::chrono::seconds(10)));
}

TEST(MountExchange, SignsWithTheIdentitySignerWithoutAToken) {
  TestMountServer server;
  auto settings = plain_settings(server);
  settings.token.reset();
  // With the token cleared, the signer is the only credential. Its region goes into the request
  // and its signed URL becomes the authentication token under the "awssts" strategy.
  auto signer = std::make_shared<FakeIdentitySigner>("eu-west-1");
  settings.signer = signer;
  auto outcome = exchange(settings, {"acct/disk", true, false});
  ASSERT_TRUE(outcome.result) << debug(outcome.result.error());
  EXPECT_EQ(
      server.requests(),
      (std::vector<std::string>{R"({"FileSystemId":"acct/disk","AuthenticationStrategy":"awssts",)"
                                R"("AuthenticationToken":"https://sts.test/?signed=1","Region":"eu-west-1",)"
                                R"("EnableLeaderlessReads":true,"IsFirstMount":false})"}));
}

TEST(MountExchange, CredentialFailuresAreClassified) {
  TestMountServer server;
  const struct {
    bool token;
    bool signer;
    std::optional<SigningFailure> failure;
    AuthenticationResult expected;
  } cases[] = {
      {false, false, std::nullopt, AuthenticationResult::permanent("No authentication method available")},
      {false, true,
       SigningFailure{err::FileError::generic_failure("Unable to refresh AWS credentials: x"), false},
       AuthenticationResult::retryable(
           R"(Could not sign AWS STS request: GenericFailure("Unable to refresh AWS credentials: x"))")},
      {false, true,
       SigningFailure{err::FileError::generic_failure("Unsupported region for STS endpoint: cn-north-1"),
                      true},
       AuthenticationResult::permanent(
           R"(Could not sign AWS STS request: GenericFailure("Unsupported region for STS endpoint: cn-north-1"))")},
  };
  // The server is shared across rows; none of these rows gets as far as sending a request.
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)));
    auto settings = plain_settings(server);
    if (!c.token) settings.token.reset();
    if (c.signer) {
      auto signer = std::make_shared<FakeIdentitySigner>();
      // The flag in SigningFailure decides the class: false gives a retryable error, true a
      // permanent one, with the signer's error text embedded.
      signer->enqueue(std::unexpected(*c.failure));
      settings.signer = signer;
    }
    auto outcome = exchange(settings);
    EXPECT_FALSE(outcome.result);
    if (outcome.result) continue;
    EXPECT_EQ(outcome.result.error(), c.expected);
  }
}

TEST(MountExchange, AnswersAreReadHoweverTheyArrive) {
  TestMountServer server;
  // The server's default answer line ends in a newline; `body` is that line without it.
  const std::string line = server.answer().line();
  const std::string body = line.substr(0, line.size() - 1);
  const struct {
    ostrel_test_support::MountScript script;
    std::optional<std::string> failure;  // none: success
  } cases[] = {
      {{MountStep::send(body.substr(0, 10)), MountStep::pause(std::chrono::milliseconds(30)),
        MountStep::send(body.substr(10) + "\n")},
       std::nullopt},
      {{MountStep::send(body)}, std::nullopt},  // closed without a newline: still parsed
      {{MountStep::send(line + "trailing bytes after the line")}, std::nullopt},
      {{},
       "Could not deserialize endpoint data: parse error at line 1, column 1: syntax error while parsing "
       "value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {{MountStep::send(std::string(MAX_RESPONSE_LINE + 10, ' '))},
       "Could not read response: response line longer than 1048576 bytes"},
      {{MountStep::send(std::string(MAX_RESPONSE_LINE - 1 - body.size(), ' ') + line)}, std::nullopt},
  };
  // Each script replaces the server's default reply for one connection. Every failure here is
  // retryable, whether the reply is empty, oversized or malformed.
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)));
    // Rows: a reply split across writes with a pause; a close with no newline; bytes after the
    // newline, which are ignored; silence, which parses as empty input; a line over the limit; and
    // padding plus the line totalling exactly MAX_RESPONSE_LINE bytes including the newline, which
    // the JSON parser accepts because leading spaces are whitespace.
    server.enqueue(c.script);
    auto outcome = exchange(plain_settings(server));
    if (!c.failure) {
      EXPECT_TRUE(outcome.result) << debug(outcome.result.error());
    } else {
      EXPECT_FALSE(outcome.result);
      if (outcome.result) continue;
      EXPECT_EQ(outcome.result.error(), AuthenticationResult::retryable(*c.failure));
    }
  }
}

TEST(MountExchange, SilentServerTimesOut) {
  TestMountServer server;
  // The server accepts but never answers, so only the 200ms deadline can end the exchange.
  server.enqueue({MountStep::hang()});
  auto settings = plain_settings(server);
  settings.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = exchange(settings);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error(),
            AuthenticationResult::retryable(
                "Mount server exchange timed out after 200ms without a complete answer"));
  // A generous bound that catches an exchange that ignores its deadline without making the test
  // flaky.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MountExchange, ParseFailuresAndTimingsAreLoggedWithoutSecrets) {
  TestMountServer server;
  // The malformed line is 42 bytes counting the control byte and the newline, which the log
  // reports instead of quoting the signature.
  server.enqueue({MountStep::send(R"({"Ok":true,"Signature":"SECRET-SIGNATURE)"
                                  "\x01\n")});
  LogCapture log;
  auto outcome = exchange(plain_settings(server));
  ASSERT_FALSE(outcome.result);
  EXPECT_TRUE(
      outcome.result.error().text.starts_with("Could not deserialize endpoint data: parse error at line 1"));
  const auto lines = log.messages("ostrel_client::auth::mount");
  // A failed parse logs only the connect timing and the parse error; the request/response timing
  // line appears only on success.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[MOUNT-TIMING] connect_to_mount_server: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("ms, tls=n/a)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Could not deserialize endpoint data: parse error at line 1, column "))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("(response of 42 bytes withheld)")) << lines[1];

  log.clear();
  // The second connection gets the server's default good answer; successful logging must not
  // contain the server's signature or the token.
  outcome = exchange(plain_settings(server));
  ASSERT_TRUE(outcome.result);
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("test-signature"), std::string::npos) << line;
    EXPECT_EQ(line.find("TOKEN-VALUE"), std::string::npos) << line;
  }
  // Three mount log lines on success, the request/response timing being the second.
  EXPECT_EQ(log.messages("ostrel_client::auth::mount").size(), 3u);
  EXPECT_TRUE(
      log.messages("ostrel_client::auth::mount")[1].starts_with("[MOUNT-TIMING] cp_request_response: "));
}

TEST(MountExchange, UnreachableServerIsRetryable) {
  asio::io_context context;
  // Binding to port 0 reserves a free port; closing the acceptor leaves it unbound, so connecting
  // is refused.
  asio::ip::tcp::acceptor closed(context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  MountServerSettings settings;
  settings.control_server = fmt::format("127.0.0.1:{}", port);
  settings.insecure = true;
  settings.token = "t";
  auto outcome = exchange(settings);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error(),
            AuthenticationResult::retryable(
                "Could not connect to mount server: ConnectionFailed(Could not connect to "
                "mount server: Connection refused)"));

  ostrel_test_support::FakeResolver resolver;
  // A name that resolves to zero addresses, to separate "no records" from a failed lookup.
  resolver.add("empty.test", {});
  settings.resolver = &resolver;
  const struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"nowhere.test:1",
       "Could not resolve mount server address: failed to lookup address information: Name or "
       "service not known"},
      {"empty.test:1", "No DNS records found for the mount server."},
      {"no-port.test",
       "Could not resolve mount server address: the port is missing (expected host:port, or [address]:port for "
       "IPv6)"},
  };
  // Connection and resolution failures are all retryable and wrapped in ConnectionFailed,
  // including a missing port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    settings.control_server = c.address;
    outcome = exchange(settings);
    EXPECT_FALSE(outcome.result);
    if (outcome.result) continue;
    EXPECT_EQ(outcome.result.error(),
              AuthenticationResult::retryable(
                  fmt::format("Could not connect to mount server: ConnectionFailed({})", c.text)));
  }
}

class MountExchangeTls : public ::testing::Test {
 protected:
  // The server initializer uses `authority`, which works only because `authority` is declared
  // before `server` and so is constructed first.
  MountExchangeTls() : server(authority.issue({"localhost"}, {"127.0.0.1"})) {
    resolver.add("localhost", {"127.0.0.1"});
  }

  MountServerSettings settings(const std::string& control_server, const std::string& server_name) {
    MountServerSettings settings;
    settings.control_server = control_server;
    settings.tls_server_name = server_name;
    settings.token = "t";
    settings.resolver = &resolver;
    // Trusts only this authority's root, so the server's certificate verifies while any other
    // authority's certificate does not.
    settings.tls_config = [pem = authority.certificate_pem()] {
      return sollan_common::network::TlsClientConfig::create_with_roots(pem);
    };
    return settings;
  }

  TestCertificateAuthority authority;
  TestMountServer server;
  ostrel_test_support::FakeResolver resolver;
};

TEST_F(MountExchangeTls, VerifiesTheServerByDnsNameOrAddress) {
  LogCapture log("ostrel_client::auth::mount=info");
  const auto port = std::to_string(server.port());
  for (const auto& [address, name] : {std::pair{"localhost:" + port, std::string("localhost")},
                                      std::pair{"127.0.0.1:" + port, std::string("127.0.0.1")}}) {
    SCOPED_TRACE(address);
    auto outcome = exchange(settings(address, name));
    EXPECT_TRUE(outcome.result) << debug(outcome.result.error());
  }
  // Both the DNS-name and the IP-address forms verify, so each connection delivers one request.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(log.messages().front().starts_with("[MOUNT-TIMING] connect_to_mount_server: "));
  EXPECT_TRUE(log.messages().front().find("ms, tls=") != std::string::npos);
  // The connect timing line reports a real TLS time here rather than tls=n/a.
  EXPECT_TRUE(log.messages().front().find("tls=n/a") == std::string::npos);
}

TEST_F(MountExchangeTls, RefusesAServerItCannotVerify) {
  const auto port = std::to_string(server.port());
  // A second authority whose root did not sign the server's certificate.
  TestCertificateAuthority stranger;
  auto untrusted = settings("127.0.0.1:" + port, "127.0.0.1");
  untrusted.tls_config = [pem = stranger.certificate_pem()] {
    return sollan_common::network::TlsClientConfig::create_with_roots(pem);
  };
  // Trusted root, but the name other.test is not on the certificate, so hostname verification
  // fails.
  auto wrong_name = settings("127.0.0.1:" + port, "other.test");
  for (const auto& [refusal, s] : {std::pair{"an untrusted certificate", untrusted},
                                   std::pair{"a certificate for another name", wrong_name}}) {
    SCOPED_TRACE(refusal);
    auto outcome = exchange(s);
    EXPECT_FALSE(outcome.result);
    if (outcome.result) continue;
    EXPECT_EQ(outcome.result.error().kind, AuthenticationResult::Kind::Retryable);
    EXPECT_TRUE(outcome.result.error().text.starts_with(
        "Could not connect to mount server: ConnectionFailed(Could not connect to mount server: "))
        << outcome.result.error().text;
  }
  // The handshake fails before the request is written, so the server records nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MountExchangeTls, ServerNameThatCanNeverBeVerifiedIsPermanent) {
  // "[" can never be a valid server name, so the failure is permanent and raised before any
  // connection is attempted, as the zero connection count shows.
  auto outcome = exchange(settings("[::1]:8100", "["));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(
      outcome.result.error(),
      AuthenticationResult::permanent(
          "Could not connect to mount server: ConnectionFailed(Invalid server name '[': invalid dns name)"));
  EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace ostrel_client::auth
