// The multiplexing client, its connections and the one-shot handshake client over real loopback sockets
// against the test data server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "network_fixture.h"
#include "sollan_common/log.h"
#include "ostrel_test_support/context.h"
#include "support/test_certificates.h"

namespace sollan_common::network::testing {
namespace {

using ostrel_test_support::DataServerOptions;
using ostrel_test_support::Frame;
using ostrel_test_support::FrameMessage;
using ostrel_test_support::Reply;
using ostrel_test_support::TestDataServer;
using Clock = std::chrono::steady_clock;
namespace fp = ::file_protocol;

std::string text(const Endpoint& endpoint) {
  return fmt::format("{}", fmt::streamed(endpoint));
}

NetworkRequestId unanswered_id(const TestOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : debug::debug(outcome.error()));
  if (!outcome) return NetworkRequestId{~0ull};
  auto* unanswered = std::get_if<Unanswered>(&*outcome);
  EXPECT_NE(unanswered, nullptr) << "the request was answered";
  return unanswered ? unanswered->request_id : NetworkRequestId{~0ull};
}

// Like the service layer: a request answered `Unanswered` (the connection was reopening) is sent again.
TestOutcome send_until_answered(ClientFixture& fixture, std::uint64_t operation_id) {
  const auto give_up = Clock::now() + 5s;
  for (;;) {
    TestOutcome outcome = fixture.send(0, read_batch(operation_id), 1000ms);
    if (!outcome || std::holds_alternative<Received<Decoded>>(*outcome) || Clock::now() > give_up)
      return outcome;
  }
}

TEST(MultiplexingClient, OpensLazilyWithOneHandshakeAndRoutesAnswersById) {
  TestDataServer server;
  ClientFixture fixture;
  fixture.set_address(0, endpoint_of(server));
  fixture.set_address(7, endpoint_of(server));  // another location at the same address shares the connection
  EXPECT_EQ(server.connections(), 0u);

  // Answered out of order: the second request's answer comes first.
  server.enqueue(Reply::answer(fp::ResponseOperation{}).held());
  std::vector<std::future<TestOutcome>> answers;
  answers.push_back(fixture.start(
      fixture.client.send_request(NetworkLocationId{0}, read_batch(1, 10), context::Deadline::after(5s))));
  ASSERT_TRUE(server.wait_for_held(1));
  const TestOutcome second = fixture.send(7, read_batch(2, 300000));
  server.release_all();
  const TestOutcome first = answers[0].get();

  EXPECT_EQ(received(first).request_id, NetworkRequestId{0});
  EXPECT_EQ(received(second).request_id, NetworkRequestId{1});
  const auto& message = received(second).messages.at(0);
  EXPECT_EQ(message.protobuf_message.operation_id(), 2u);
  ASSERT_TRUE(message.attachments);
  const auto bytes = message.attachments->get_owned(0).get();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ostrel_test_support::pattern_bytes(0, 300000));

  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.handshakes().size(), 1u);
  EXPECT_TRUE(server.handshakes()[0].operation().has_mountrequest());
  EXPECT_EQ(server.handshakes()[0].frame.request_id, 0xDEADBEEFu);
  EXPECT_EQ(fixture.handshakes(), 1u);
}

// A batch whose frame, near the 3 MiB limit, takes many writes to go out.
std::shared_ptr<const TestBatch> large_batch(std::uint64_t operation_id) {
  auto message = std::make_shared<Message<StringAttachment>>();
  message->request.set_operation_id(operation_id);
  message->attachments.push_back(StringAttachment{std::string(MAX_ITEM_SIZE - 1024, 'a')});
  message->attachments.push_back(StringAttachment{std::string(900 * 1024, 'b')});
  return std::make_shared<const TestBatch>(TestBatch{message});
}

// Whichever side of a connection leaves its stream first, the stream's shut-down signal reaches only that
// stream: the reopened one is not killed by it, so there is exactly one reopen.
TEST(MultiplexingClient, IdsContinueAcrossAReopenWithoutAReconnectLoop) {
  // The server closes while the writer is idle: the read side sees it first.
  {
    TestDataServer server;
    log::LogCapture capture("sollan_common::network::client=trace");
    ClientFixture fixture;
    const Endpoint address = endpoint_of(server);
    fixture.set_address(0, address);
    EXPECT_EQ(received(fixture.send(0, read_batch(1))).request_id, NetworkRequestId{0});

    ASSERT_TRUE(server.close_connection(0));
    ASSERT_TRUE(server.wait_for_handshakes(2));
    // The new stream is not killed by a signal left over from the old one: it stays the only reopen.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(server.handshakes().size(), 2u);
    EXPECT_EQ(received(fixture.send(0, read_batch(2))).request_id, NetworkRequestId{1});
    EXPECT_EQ(server.requests().back().frame.request_id, 1u);
    EXPECT_EQ(server.requests().back().connection, 1u);

    const std::string at = text(address);
    for (const std::string& line :
         {"Opened connection to " + at, "Connection 0/" + at + " closed, shutting down read side",
          "read side for connection 0/" + at + " exited with result: Ok(())",
          "Connection to " + at + " closed, sleeping for 100ms",
          std::string("TLS client disabled, will try to use insecure connections")}) {
      EXPECT_TRUE(capture.contains(line)) << line;
    }
  }

  // The writer leaves first: the server stops reading, so that writes larger than the socket buffers stall,
  // and then resets the connection under the stalled write.
  {
    TestDataServer server;
    std::atomic<int> requests = 0;
    std::promise<void> large_writes_handed_over;
    server.set_handler([&requests, handed_over = large_writes_handed_over.get_future().share()](
                           const ostrel_test_support::DataRequest& request) {
      if (requests.fetch_add(1) > 0) return ostrel_test_support::default_reply(request);
      // The server's thread: nothing is read meanwhile. The reset waits until the large writes are the
      // client's, and then long enough for them to fill the socket buffers even on a slow (sanitized) build.
      handed_over.wait();
      std::this_thread::sleep_for(1s);
      return Reply::reset();
    });
    log::LogCapture capture("sollan_common::network::client=warn");
    ClientFixture fixture;
    const Endpoint address = endpoint_of(server);
    fixture.set_address(0, address);
    std::vector<std::future<TestOutcome>> stalled;
    stalled.push_back(fixture.start(
        fixture.client.send_request(NetworkLocationId{0}, read_batch(1), context::Deadline::after(5s))));
    ASSERT_TRUE(server.wait_for_requests(1));
    for (std::uint64_t id = 2; id < 6; ++id) {
      stalled.push_back(fixture.start(
          fixture.client.send_request(NetworkLocationId{0}, large_batch(id), context::Deadline::after(5s))));
    }
    large_writes_handed_over.set_value();
    for (auto& outcome : stalled) outcome.wait();
    ASSERT_TRUE(server.wait_for_handshakes(2));
    // The stalled write failed under the reset: the writer left the stream.
    const auto warnings = capture.messages();
    EXPECT_TRUE(std::ranges::any_of(warnings, [&](const std::string& line) {
      return line.starts_with("Write error on connection 0/" + text(address) + " after ");
    })) << ::testing::PrintToString(warnings);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.handshakes().size(), 2u);
    const TestOutcome later = fixture.send(0, read_batch(9));
    EXPECT_EQ(received(later).messages.at(0).protobuf_message.operation_id(), 9u);
    EXPECT_EQ(server.requests().back().connection, 1u);
  }
}

TEST(MultiplexingClient, RecoversFromAServerRestartAndFromResets) {
  TestDataServer server;
  ClientFixture fixture;
  fixture.set_address(0, endpoint_of(server));
  ASSERT_TRUE(received(fixture.send(0, read_batch(1))).messages.size() == 1);

  // A reset while a request is being written or read: the read side and the writer both see it.
  server.enqueue(Reply::reset());
  EXPECT_EQ(unanswered_id(fixture.send(0, read_batch(2), 3000ms)), NetworkRequestId{1});
  ASSERT_TRUE(server.wait_for_handshakes(2));

  server.stop();
  std::this_thread::sleep_for(150ms);
  server.start();
  const TestOutcome after = send_until_answered(fixture, 3);
  EXPECT_EQ(received(after).messages.at(0).protobuf_message.operation_id(), 3u);
  const std::size_t handshakes = server.handshakes().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server.handshakes().size(), handshakes) << "the connection keeps reopening";
}

TEST(MultiplexingClient, AnswersUnansweredAtTheDeadlineAndHandsLateAnswersToTheDelegate) {
  TestDataServer server;
  ClientFixture fixture;
  fixture.set_address(0, endpoint_of(server));
  // The connection is open first, so that the short deadline below is spent waiting for the answer alone.
  ASSERT_EQ(received(fixture.send(0, read_batch(0))).request_id, NetworkRequestId{0});
  server.enqueue(Reply::answer(fp::ResponseOperation{}).held());
  const auto start = Clock::now();
  EXPECT_EQ(unanswered_id(fixture.send(0, read_batch(1), 300ms)), NetworkRequestId{1});
  EXPECT_LT(Clock::now() - start, 2s);

  // The late answer and an unsolicited frame go to the delegate; nothing else changes.
  server.release_all();
  ASSERT_TRUE(fixture.delegate_state->wait_for_unknown(1));
  fp::ResponseOperation hint;
  hint.add_hints()->set_filedata("pushed");
  ASSERT_TRUE(
      server.push(0, Frame{4242, {FrameMessage{hint.SerializeAsString(), {}}, FrameMessage{"", {}}}}));
  ASSERT_TRUE(fixture.delegate_state->wait_for_unknown(2));
  {
    std::lock_guard lock(fixture.delegate_state->mutex);
    EXPECT_EQ(fixture.delegate_state->unknown[0], std::pair(NetworkRequestId{1}, std::size_t{1}));
    EXPECT_EQ(fixture.delegate_state->unknown[1], std::pair(NetworkRequestId{4242}, std::size_t{2}));
  }
  EXPECT_EQ(received(fixture.send(0, read_batch(2))).request_id, NetworkRequestId{2});
}

TEST(MultiplexingClient, UnreachableAddressEndsUnansweredAtTheDeadline) {
  // A port nobody listens on: every open is refused.
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Endpoint closed = probe.local_endpoint();
  probe.close();

  ClientFixture fixture;
  fixture.set_address(0, closed);
  const auto start = Clock::now();
  EXPECT_EQ(unanswered_id(fixture.send(0, read_batch(1), 400ms)), NetworkRequestId{0});
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(MultiplexingClient, ErrorsThatAreNotTransientReturnAtOnce) {
  TestDataServer server;
  fp::ResponseOperation refusal;
  refusal.set_status(fp::UnsupportedVersion);
  server.set_handshake_handler([&](const auto&) { return Reply::answer(refusal); });
  ClientFixture fixture;
  fixture.set_address(0, endpoint_of(server));
  // Location 1 has no address.
  const struct {
    std::uint64_t location;
    NetworkError::Kind kind;
  } cases[] = {{1, NetworkError::Kind::NoSuchLocation}, {0, NetworkError::Kind::InitializationError}};
  for (const auto& c : cases) {
    SCOPED_TRACE("location " + std::to_string(c.location));
    const auto start = Clock::now();
    const TestOutcome outcome = fixture.send(c.location, read_batch(1), 5000ms);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(outcome.has_value());
    if (!outcome.has_value()) {
      EXPECT_EQ(outcome.error().kind(), c.kind);
    }
  }
  // The refused handshake is not retried for ever.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.handshakes().size(), 1u);
}

// A batch beyond the frame limits is refused before any byte of it is written; the stream stays in step.
TEST(MultiplexingClient, ABatchBeyondTheFrameLimitsFailsAloneAndTheConnectionServesOn) {
  TestDataServer server;
  ClientFixture fixture;
  fixture.set_address(0, endpoint_of(server));
  auto oversized = std::make_shared<Message<StringAttachment>>();
  oversized->request.mutable_readinode()->set_length(16);
  oversized->attachments.push_back(StringAttachment{std::string(MAX_ITEM_SIZE + 1, 'a')});
  const TestOutcome refused = fixture.send(0, std::make_shared<const TestBatch>(TestBatch{oversized}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NetworkError::Kind::InputError);
  EXPECT_EQ(received(fixture.send(0, read_batch(2))).request_id, NetworkRequestId{1});
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(fixture.handshakes(), 1u);
}

TEST(MultiplexingClient, OnlyTheAddressPermitsReachTheServer) {
  TestDataServer server;
  server.set_handler([](const auto& request) { return ostrel_test_support::default_reply(request).held(); });
  ClientFixture fixture;
  fixture.set_address(0, endpoint_of(server));
  std::vector<std::future<TestOutcome>> answers;
  for (std::uint64_t i = 0; i < 65; ++i) {
    answers.push_back(fixture.start(
        fixture.client.send_request(NetworkLocationId{0}, read_batch(i), context::Deadline::after(10s))));
  }
  ASSERT_TRUE(server.wait_for_held(64));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 64u);
  ASSERT_TRUE(server.release(server.requests().front().frame.request_id));
  ASSERT_TRUE(server.wait_for_requests(65));
  server.release_all();
  for (auto& answer : answers) EXPECT_EQ(received(answer.get()).messages.size(), 1u);
}

TEST(MultiplexingClient, ShutdownOfALocationAnswersWaitingRequestsAndReopensOnNextUse) {
  TestDataServer server;
  log::LogCapture capture("sollan_common::network::client=debug");
  ClientFixture fixture;
  const Endpoint address = endpoint_of(server);
  fixture.set_address(0, address);
  server.enqueue(Reply::silence());
  auto waiting = fixture.start(
      fixture.client.send_request(NetworkLocationId{0}, read_batch(1), context::Deadline::after(10s)));
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto start = Clock::now();
  fixture.client.shutdown_location_by_address(address);
  EXPECT_EQ(unanswered_id(waiting.get()), NetworkRequestId{0});
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(capture.contains("Shutting down 1 connections for location " + text(address)));

  fixture.client.shutdown_location_by_address(address);
  EXPECT_TRUE(capture.contains("No connections found for location " + text(address)));
  EXPECT_EQ(received(fixture.send(0, read_batch(2))).request_id, NetworkRequestId{0});
  EXPECT_EQ(server.handshakes().size(), 2u);
}

TEST(MultiplexingClient, ARequestWaitingOnAReopenKeepsItsOwnDeadline) {
  TestDataServer server;
  ClientFixture fixture;
  fixture.set_address(0, endpoint_of(server));
  ASSERT_TRUE(received(fixture.send(0, read_batch(1))).messages.size() == 1);
  // The reopen's handshake is never answered; the delegate waits long for it.
  {
    std::lock_guard lock(fixture.delegate_state->mutex);
    fixture.delegate_state->handshake_deadline = 20s;
  }
  server.enqueue_handshake(Reply::silence());
  server.enqueue(Reply::close());
  const auto start = Clock::now();
  EXPECT_EQ(unanswered_id(fixture.send(0, read_batch(2), 300ms)), NetworkRequestId{1});
  EXPECT_EQ(unanswered_id(fixture.send(0, read_batch(3), 300ms)), NetworkRequestId{2});
  EXPECT_LT(Clock::now() - start, 2s);
}

// Every connection activity records on a context of its own, with the names and ops that dashboards use.
TEST(MultiplexingClient, RecordsItsMetricsOnConnectionContexts) {
  ostrel_test_support::UdpReceiver statsd;
  auto tags = context::InstanceTags::create("svc", "hst", "st.pr.re.ce");
  ASSERT_TRUE(tags.has_value());
  auto contexts = context::ContextFactory::create(std::nullopt, statsd.address(), *tags);
  ASSERT_TRUE(contexts.has_value());
  TestDataServer server;
  ClientFixture fixture(std::nullopt, nullptr, ConnectionSettings{.idle_wake = 20ms}, 64, *contexts);
  fixture.set_address(0, endpoint_of(server));
  ASSERT_EQ(received(fixture.send(0, read_batch(1))).messages.size(), 1u);

  const std::string defaults = ",host:hst,service:svc,env:st.pr.re.ce,stage:st,provider:pr,region:re,cell:ce";
  const std::string submit = "op:submit_requests,component:connection";
  const std::string responses = "op:handle_responses,component:connection";
  const std::string completed = ",status:success,success:true";
  // Metric name, type and tags; the values are times that vary.
  const std::vector<std::string> expected = {
      "ostrel.client.connection.submit_requests.acquire_request_permit|ms|#" + submit + defaults,
      "ostrel.client.connection.submit_requests.add_pending_request|ms|#" + submit + defaults,
      "ostrel.client.connection.submit_requests.send_to_write_queue|ms|#" + submit + defaults,
      "ostrel.client.connection.submit_requests.wait_for_response|ms|#" + submit + defaults,
      "ostrel.client.connection.request_queue_time.micros|ms|#" + submit + completed + defaults,
      "ostrel.client.connection.encode_and_write.micros|ms|#" + submit + completed + defaults,
      "ostrel.client.connection.round_trip.micros|ms|#" + responses + completed + defaults,
      "ostrel.client.read_side.timeouts.count|c|#" + responses + completed + defaults,
  };
  std::set<std::string> seen;
  const auto give_up = Clock::now() + 5s;
  while (!std::ranges::includes(seen, std::set<std::string>(expected.begin(), expected.end())) &&
         Clock::now() < give_up) {
    for (const std::string& datagram : statsd.receive(1)) {
      const auto colon = datagram.find(':');
      const auto type = datagram.find('|');
      seen.insert(datagram.substr(0, colon) + datagram.substr(type));
    }
  }
  for (const std::string& metric : expected) EXPECT_TRUE(seen.contains(metric)) << metric;
}

struct TlsServer {
  TlsServer() : certificates(sollan_common::testing::make_test_certificates({"data.test"})) {}
  sollan_common::testing::TestCertificates certificates;
  DataServerOptions options() const {
    return DataServerOptions{.certificate = ostrel_test_support::ServerCertificate{
                                 certificates.server_certificate_pem, certificates.server_key_pem}};
  }
};

TEST(MultiplexingClient, SpeaksTlsWithTheServerItTrusts) {
  TlsServer tls;
  TestDataServer server(tls.options());
  const auto config = TlsClientConfig::create_with_roots(tls.certificates.ca_pem);
  ClientFixture fixture("data.test", config);
  fixture.set_address(0, endpoint_of(server));
  EXPECT_EQ(
      received(fixture.send(0, read_batch(1, 1 << 20))).messages.at(0).attachments->get_owned(0).get().size(),
      1u << 20);

  ClientFixture wrong_name("other.test", config);
  wrong_name.set_address(0, endpoint_of(server));
  EXPECT_EQ(unanswered_id(wrong_name.send(0, read_batch(1), 300ms)), NetworkRequestId{0});
}

TEST(MultiplexingClient, ATlsHandshakeThatNeverEndsIsTimedOut) {
  // Accepts TCP connections and never speaks.
  TestDataServer silent;
  silent.stop();
  asio::io_context context;
  asio::ip::tcp::acceptor mute(context, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  log::LogCapture capture("sollan_common::network::client=debug");
  ConnectionSettings settings;
  settings.connect_timeout = 100ms;
  ClientFixture fixture("data.test", TlsClientConfig::create_with_roots(TlsServer().certificates.ca_pem),
                        settings);
  fixture.set_address(0, mute.local_endpoint());
  EXPECT_EQ(unanswered_id(fixture.send(0, read_batch(1), 500ms)), NetworkRequestId{0});
  // The request's deadline can pass before the handshake's own timer fires when the connection started
  // late on a loaded machine: wait for the handshake's timeout, within a bound that only catches a hang.
  const auto timed_out = [&] {
    for (const auto& line : capture.messages())
      if (line.find("timed out after 0 seconds") != std::string::npos) return true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!timed_out() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(timed_out());
}

}  // namespace
}  // namespace sollan_common::network::testing
