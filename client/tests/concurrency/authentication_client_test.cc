/*
 * Tests an authentication client against a scripted test mount server, on a two-thread runtime of
 * the fixture's own. The behaviours covered are these: creation retries retryable errors with
 * back-off and stops at permanent ones; a valid cached state is reused until it expires; endpoint
 * moves are announced on a bounded broadcast channel; a leaderless-read switch change is carried
 * in a request; and the background refresh task ticks, reports failures and ends. Every wait
 * between retries goes through the fixture's sleep hook, which records the delay in `sleeps`
 * instead of sleeping, so back-off sequences compare exactly. Requests that reached the server are
 * read back as JSON text through `field`, and log lines through LogCapture.
 */
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "ostrel_client/auth/mount/client.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_test_support/fake_identity_signer.h"
#include "ostrel_test_support/fake_resolver.h"
#include "ostrel_test_support/mount_server.h"
#include "ostrel_test_support/run.h"
#include "ostrel_test_support/test_certificates.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::auth {
namespace {

namespace asio = boost::asio;
namespace broadcast = sollan_common::async::broadcast;
using ostrel_test_support::MountAnswer;
using ostrel_test_support::MountStep;
using ostrel_test_support::TestMountServer;
using sollan_common::debug::debug;
using sollan_common::log::LogCapture;
using sollan_common::network::NetworkError;
using sollan_common::types::MountName;

// In these tests, code 1000 makes the client retry, while codes 0 and 1 end the exchange for good,
// as the expectations below show.
MountAnswer error_answer(std::uint32_t code, std::string message) {
  return MountAnswer{.ok = false, .error = std::move(message), .error_code = code};
}

// An authentication client against a test mount server, on a runtime of its own. Waits between retries are
// recorded instead of slept.
class AuthenticationClientTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so without this reset the mutex and `sleeps` would go
  // before the runtime, and a task still inside the sleep hook would reach them through `this`.
  ~AuthenticationClientTest() override {
    // Whatever a test left running stops before the server and the channels.
    runtime.reset();
  }

  // Blocks the calling thread until `body` completes on the fixture's runtime and hands back its
  // value.
  template <class T>
  T run(asio::awaitable<T> body) {
    return ostrel_test_support::run_on(*runtime, std::move(body));
  }

  // The one-hour interval keeps the background task from ticking during a test unless a test
  // overrides it. The sleep hook returns at once, so retries follow each other immediately. It
  // locks because the runtime's two threads may record delays.
  AuthenticationOptions options() {
    AuthenticationOptions options;
    options.refresh_interval = std::chrono::hours(1);
    options.sleep = [this](std::chrono::milliseconds delay) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      sleeps.push_back(delay.count());
      co_return;
    };
    return options;
  }

  // Every client shares the fixture's changes sender and switch receiver, and connects without TLS
  // to the test server. Leaving `custom` empty gives the recording options above.
  std::expected<AuthenticationClient, NetworkError> create(
      std::string mount_name = "dsk-00000000000000ab", std::optional<std::string> token = "TOKEN",
      StsIdentityMaker sts = {}, std::optional<AuthenticationOptions> custom = std::nullopt) {
    return run(AuthenticationClient::create(server.address(), *MountName::parse(mount_name), std::move(token),
                                            std::nullopt, changes_sender, switch_receiver, ControlConnection::Insecure,
                                            std::move(sts), custom ? std::move(*custom) : options()));
  }

  // The value of a key of a recorded request, as its JSON text.
  static std::string field(const std::string& request, const std::string& key) {
    // Finds `"key":` and returns the text from there up to the next comma or closing brace. For
    // `{"FileSystemId":"acct/disk","IsFirstMount":true}` with key IsFirstMount this is `true`,
    // while string values keep their quotes, hence the raw-string expectations.
    const auto at = request.find("\"" + key + "\":");
    if (at == std::string::npos) return "<absent>";
    // Three more characters skip the key's closing quote, the colon and the key's opening quote
    // that `at` points at.
    const auto start = at + key.size() + 3;
    return request.substr(start, request.find_first_of(",}", start) - start);
  }

  TestMountServer server;
  // Held in an optional so the destructor can stop it before any other member goes.
  std::optional<sollan_common::runtime::Runtime> runtime{std::in_place, 2};
  // The two references below point into this pair, so they must be declared after it.
  std::pair<broadcast::Sender<AuthenticationState>, broadcast::Receiver<AuthenticationState>> changes =
      broadcast::channel<AuthenticationState>(ENDPOINT_CHANGES_CAPACITY);
  broadcast::Sender<AuthenticationState>& changes_sender = changes.first;
  broadcast::Receiver<AuthenticationState>& changes_receiver = changes.second;
  std::pair<leaderless::Sender, leaderless::Receiver> leaderless_switch = leaderless::make_switch();
  leaderless::Sender& switch_sender = leaderless_switch.first;
  leaderless::Receiver& switch_receiver = leaderless_switch.second;
  std::mutex mutex;
  // Each delay, in milliseconds, that the client asked to wait, in the order asked.
  std::vector<long long> sleeps;
};

// Eight queued refusals, then the ninth request succeeds, giving nine requests in all. Every
// first-exchange request names the mount as given and sets IsFirstMount. After creation the client
// reports the name dsk-00000000000000ab, and a refresh sends that name with IsFirstMount false.
TEST_F(AuthenticationClientTest, FirstExchangeRetriesWithBackOffUntilItSucceeds) {
  for (int i = 0; i < 8; ++i) server.enqueue({MountStep::send(error_answer(1000, "busy").line())});
  LogCapture log("ostrel_client::auth::mount=warn");
  auto client = create("acct/disk");
  ASSERT_TRUE(client) << debug(client.error());
  // The delay doubles from 100ms; after 3200 the next doubling, 6400, is capped at 5000, and so is
  // every later one.
  EXPECT_EQ(sleeps, (std::vector<long long>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
  const auto warnings = log.messages();
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_EQ(warnings[0], "Control plane authentication error: busy, retrying in 100ms");
  EXPECT_EQ(warnings[7], "Control plane authentication error: busy, retrying in 5000ms");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 9u);
  for (const auto& request : requests) {
    EXPECT_EQ(field(request, "FileSystemId"), R"("acct/disk")");
    EXPECT_EQ(field(request, "IsFirstMount"), "true");
  }
  ASSERT_TRUE(client->try_get_cached_endpoint());
  EXPECT_EQ(client->get_mount_name(), "dsk-00000000000000ab");
  ASSERT_TRUE(run(client->refresh_endpoint_no_retry()));
  EXPECT_EQ(field(server.requests().back(), "FileSystemId"), R"("dsk-00000000000000ab")");
  EXPECT_EQ(field(server.requests().back(), "IsFirstMount"), "false");
}

// The certificate is issued for "localhost" and the client is given localhost:port, which the fake
// resolver maps to 127.0.0.1. Creation therefore succeeds only when the server's certificate is
// checked against the host of the address, using the authority's roots.
TEST(AuthenticationClientTls, VerifiesTheMountServerByTheHostOfItsAddress) {
  ostrel_test_support::TestCertificateAuthority authority;
  TestMountServer server(authority.issue({"localhost"}, {}));
  ostrel_test_support::FakeResolver resolver;
  resolver.add("localhost", {"127.0.0.1"});
  AuthenticationOptions options;
  options.resolver = &resolver;
  options.tls_config = [pem = authority.certificate_pem()] {
    return sollan_common::network::TlsClientConfig::create_with_roots(pem);
  };
  auto [changes, receiver] = broadcast::channel<AuthenticationState>(ENDPOINT_CHANGES_CAPACITY);
  auto [sender, leaderless] = leaderless::make_switch();
  LogCapture log("ostrel_client::auth::mount=info");
  std::optional<sollan_common::runtime::Runtime> runtime{std::in_place, 2};
  const bool created = ostrel_test_support::run_on(*runtime, [&]() -> asio::awaitable<bool> {
    auto client = co_await AuthenticationClient::create(fmt::format("localhost:{}", server.port()),
                                                        *MountName::parse("a/b"), "TOKEN", std::nullopt,
                                                        changes, leaderless, ControlConnection::Tls, {}, options);
    co_return client.has_value();
  }());
  EXPECT_TRUE(created);
  // Stopping the runtime first ends whatever still runs on it before the resolver's lookups and
  // the log are read.
  runtime.reset();
  EXPECT_EQ(resolver.lookups(), (std::vector<std::string>{fmt::format("localhost:{}", server.port())}));
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[MOUNT-TIMING] connect_to_mount_server: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[MOUNT-TIMING] cp_request_response: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("[MOUNT-TIMING] refresh_endpoint_no_retry total: ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("ms)")) << lines[2];
}

// Code 0 keeps its message. Code 1 with an empty message gives "Authentication failed.". Either
// way creation fails as ConnectionFailed, logs one error, and sends exactly one request, so two
// cases make two requests in all.
TEST_F(AuthenticationClientTest, PermanentFailureEndsCreation) {
  const struct {
    MountAnswer answer;
    std::string text;
  } cases[] = {
      {error_answer(0, "Disk gone"), "Disk gone"},
      {error_answer(1, ""), "Authentication failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    server.enqueue({MountStep::send(c.answer.line())});
    LogCapture log("ostrel_client::auth::mount=error");
    auto client = create();
    EXPECT_FALSE(client);
    // Skips reading the error of a client that was created anyway.
    if (client) continue;
    EXPECT_EQ(client.error().kind(), NetworkError::Kind::ConnectionFailed);
    EXPECT_TRUE(client.error().text().starts_with(c.text)) << client.error().text();
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Permanent authentication failure: " + client.error().text()}));
  }
  EXPECT_EQ(server.requests().size(), 2u) << "no retries and no refresh task";
}

// With a token the identity maker is never called. Without one it is called once, its signer's
// region goes into the request, and the refusal names the IAM role it used. A maker that fails
// ends creation with its own message.
TEST_F(AuthenticationClientTest, StsIdentityIsMadeOnlyWithoutAToken) {
  auto signer = std::make_shared<ostrel_test_support::FakeIdentitySigner>("us-west-2");
  int made = 0;
  StsIdentityMaker maker =
      [&](std::optional<std::string>) -> asio::awaitable<std::expected<StsIdentity, std::string>> {
    ++made;
    co_return StsIdentity{signer, "arn:aws:iam::1:role/r"};
  };
  ASSERT_TRUE(create("dsk-00000000000000ab", "TOKEN", maker));
  EXPECT_EQ(made, 0);

  // One queued refusal, so the token-less creation fails after its exchange and its error text can
  // be checked.
  server.enqueue({MountStep::send(error_answer(1, "").line())});
  auto refused = create("dsk-00000000000000ab", std::nullopt, maker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(made, 1);
  EXPECT_NE(refused.error().text().find("Authentication method used: IAM role: arn:aws:iam::1:role/r\n"),
            std::string::npos);
  EXPECT_EQ(field(server.requests().back(), "Region"), R"("us-west-2")");

  StsIdentityMaker failing =
      [](std::optional<std::string>) -> asio::awaitable<std::expected<StsIdentity, std::string>> {
    co_return std::unexpected("no IAM role here");
  };
  // The maker's message becomes the creation error unchanged, as connection_failed.
  auto failed = create("dsk-00000000000000ab", std::nullopt, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NetworkError::connection_failed("no IAM role here"));
}

// While the state is valid, neither IfExpired nor Force sends a request, so only creation's
// request is counted. The stale answer is accepted by a refresh (request two), and because it has
// already expired, IfExpired asks again (request three).
TEST_F(AuthenticationClientTest, CachedStateIsUsedUntilItExpires) {
  auto client = create();
  ASSERT_TRUE(client) << debug(client.error());
  LogCapture log("ostrel_client::auth::mount=debug");
  for (Refresh refresh : {Refresh::IfExpired, Refresh::Force}) {
    auto state = run(client->get_or_refresh_endpoint(refresh));
    ASSERT_TRUE(state);
  }
  EXPECT_EQ(server.requests().size(), 1u) << "a still valid state is returned even when forced";
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Found valid cached authentication state, returning it"}));

  // An answer that expired a minute ago is accepted, but never valid to reuse.
  MountAnswer stale;
  // The expiry is written as UTC date, "T", time to the second, then "Z", one minute before now.
  stale.expiry = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(
                                              std::chrono::system_clock::now() - std::chrono::minutes(1)));
  server.set_answer(stale);
  ASSERT_TRUE(run(client->refresh_endpoint_no_retry()));
  ASSERT_TRUE(run(client->get_or_refresh_endpoint(Refresh::IfExpired)));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(client->get_read_endpoints(), std::vector<EndpointInfo>{});
}

TEST_F(AuthenticationClientTest, EndpointMovesAreAnnouncedWithThePreviousState) {
  auto client = create();
  ASSERT_TRUE(client);
  LogCapture log("ostrel_client::auth::mount=info");
  server.switch_endpoint("127.0.0.2", "9000");
  ASSERT_TRUE(run(client->refresh_endpoint_no_retry()));
  server.switch_endpoint("127.0.0.3", "9001");
  ASSERT_TRUE(run(client->refresh_endpoint_no_retry()));
  auto answer = server.answer();
  answer.read_endpoints = {{{"10.0.0.1", "1", "r"}}};
  server.set_answer(answer);
  ASSERT_TRUE(run(client->refresh_endpoint_no_retry()));

  auto first = changes_receiver.try_recv();
  auto second = changes_receiver.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(resolver::to_string(first->endpoint), "127.0.0.1:9000");
  EXPECT_EQ(resolver::to_string(second->endpoint), "127.0.0.2:9000");
  EXPECT_FALSE(changes_receiver.try_recv()) << "same endpoint, new read endpoints: no notice";
  EXPECT_EQ(client->get_read_endpoints().size(), 1u);
  std::vector<std::string> moves;
  for (const auto& message : log.messages()) {
    if (message.starts_with("Endpoint changed")) moves.push_back(message);
  }
  EXPECT_EQ(moves, (std::vector<std::string>{"Endpoint changed from 127.0.0.1:9000 to 127.0.0.2:9000, "
                                             "notifying network to close old connections",
                                             "Endpoint changed from 127.0.0.2:9000 to 127.0.0.3:9001, "
                                             "notifying network to close old connections"}));
}

// Nothing reads the receiver, so the first ten notices fill the channel without an error and the
// eleventh is dropped with one error line. The cached endpoint still follows every move.
TEST_F(AuthenticationClientTest, FullEndpointChannelDropsTheNoticeButKeepsTheState) {
  auto client = create();
  ASSERT_TRUE(client);
  for (int i = 0; i < 11; ++i) {
    server.switch_endpoint(fmt::format("127.0.1.{}", i), "9000");
    LogCapture log("ostrel_client::auth::mount=error");
    ASSERT_TRUE(run(client->refresh_endpoint_no_retry()));
    const auto errors = log.messages();
    if (i < 10) {
      EXPECT_TRUE(errors.empty()) << i;
    } else {
      EXPECT_EQ(
          errors,
          (std::vector<std::string>{"Endpoint changed channel is full, dropping notification of new state"}));
    }
  }
  EXPECT_EQ(resolver::to_string(client->try_get_cached_endpoint()->endpoint), "127.0.1.10:9000");
  EXPECT_EQ(changes_sender.len(), ENDPOINT_CHANGES_CAPACITY);
}

// The first request carries EnableLeaderlessReads false. The failed exchange leaves the change
// unsent, so the next refresh carries true again. Once that refresh succeeds, later ones carry
// false: the change is delivered once.
TEST_F(AuthenticationClientTest, LeaderlessChangeIsSentOnceAndSurvivesAFailedExchange) {
  auto client = create();
  ASSERT_TRUE(client);
  ASSERT_TRUE(server.wait_for_requests(1));
  // The refresh task wakes for the change at once; its exchange fails, so the change stays unsent.
  server.enqueue({});
  leaderless::enable_leaderless_if_disabled(switch_sender);
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(field(server.requests()[1], "EnableLeaderlessReads"), "true");

  for (bool expected : {true, false, false}) {
    ASSERT_TRUE(run(client->refresh_endpoint_no_retry()));
    EXPECT_EQ(field(server.requests().back(), "EnableLeaderlessReads"), expected ? "true" : "false");
  }
  EXPECT_EQ(field(server.requests()[0], "EnableLeaderlessReads"), "false");
}

// With a 20ms interval the task ticks on its own. The queued retryable and permanent failures are
// logged in that order, and requests keep coming after the permanent one. `sleeps` stays empty
// because a failed tick waits for the next tick instead of backing off.
TEST_F(AuthenticationClientTest, RefreshTaskRunsOnEveryTickAndReportsFailures) {
  auto custom = options();
  custom.refresh_interval = std::chrono::milliseconds(20);
  LogCapture log("ostrel_client::auth::mount=warn");
  auto client = create("dsk-00000000000000ab", "TOKEN", {}, std::move(custom));
  ASSERT_TRUE(client);
  server.enqueue({MountStep::send(error_answer(1000, "busy").line())});
  server.enqueue({MountStep::send(error_answer(0, "gone").line())});
  ASSERT_TRUE(server.wait_for_requests(5));
  // Ended through the client, which owns the task: the task's handle must not outlive the runtime.
  run(client->shutdown());
  const auto warnings = log.messages();
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Background endpoint refresh failed (retryable): busy");
  EXPECT_EQ(warnings[1], "Background endpoint refresh failed permanently: gone");
  EXPECT_TRUE(sleeps.empty()) << "the task does not retry before its next tick";
}

TEST_F(AuthenticationClientTest, ClosedSwitchLeavesOnlyTheTicks) {
  auto client = create();
  ASSERT_TRUE(client);
  { auto gone = std::move(leaderless_switch.first); }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.requests().size(), 1u) << "a closed switch must not make the task spin";
}

// Answers the first lookup with the loopback address; every later one throws.
class BreakingResolver final : public resolver::HostResolver {
 public:
  std::expected<std::vector<resolver::SocketAddress>, std::string> resolve(
      const resolver::HostPort& target) override {
    if (lookups_.fetch_add(1) > 0) throw std::runtime_error("resolver out of order");
    return std::vector{*resolver::parse_socket_address(fmt::format("127.0.0.1:{}", target.port))};
  }

 private:
  std::atomic<int> lookups_ = 0;
};

// The lines of the task boundary, as "panicked: ..." or "cancelled" without the task's number.
std::vector<std::string> task_endings(const LogCapture& log) {
  std::vector<std::string> endings;
  for (const std::string& line : log.messages("sollan_common::async::spawn")) {
    endings.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
  }
  return endings;
}

// Each case gets its own resolver, channels and switch. Shutting down a healthy client cancels its
// task. In the second case, the woken task's lookup throws and the task ends as panicked. The
// later shutdown adds no second ending, and the endpoint cached at creation stays.
TEST_F(AuthenticationClientTest, TheRefreshTaskEndsWithItsClientAndAFailureThatEndsItIsLogged) {
  const struct {
    std::string name;
    bool breaks;
    std::vector<std::string> endings;
  } cases[] = {
      {"shut down", false, {"cancelled"}},
      {"broken by a throwing lookup", true, {"panicked: resolver out of order"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BreakingResolver resolver;
    auto custom = options();
    custom.resolver = &resolver;
    LogCapture log("sollan_common::async::spawn=debug");
    auto [changes, receiver] = broadcast::channel<AuthenticationState>(ENDPOINT_CHANGES_CAPACITY);
    auto [sender, leaderless] = leaderless::make_switch();
    auto client = run(AuthenticationClient::create(fmt::format("localhost:{}", server.port()),
                                                   *MountName::parse("dsk-00000000000000ab"), "TOKEN",
                                                   std::nullopt, changes, leaderless, ControlConnection::Insecure, {}, custom));
    EXPECT_TRUE(client) << debug(client.error());
    if (!client) continue;
    if (c.breaks) {
      // The change wakes the task at once; its exchange looks the name up again.
      leaderless::enable_leaderless_if_disabled(sender);
      // Polls at most 500 times 10ms, five seconds, for the task's ending line.
      for (int i = 0; i < 500 && task_endings(log).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    run(client->shutdown());
    EXPECT_EQ(task_endings(log), c.endings);
    EXPECT_TRUE(client->try_get_cached_endpoint());
  }
}

}  // namespace
}  // namespace ostrel_client::auth
