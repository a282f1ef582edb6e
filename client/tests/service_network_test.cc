/*
 * Tests the network layer of the service client: the back-off schedule of RetryDelay, how
 * handle_network_response sorts one attempt's outcome into retry, endpoint refresh, failure or
 * success, and how send_request_with_retry drives attempts through the transport that
 * NetworkFixture supplies. Each test queues transport replies with script, or answers every
 * request with set_fallback, and then inspects the recorded sends, the fake sleeps and the
 * captured log lines. Further tests cover operation numbering shared between clones and copies,
 * slot return, per-location congestion windows, pinging and the endpoint refresh that follows a
 * FilesystemUnowned answer.
 */
#include <fmt/chrono.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_fixture.h"
#include "ostrel_client/service/network/retry.h"
#include "ostrel_client/statistics.h"
#include "service_fixture.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::service::network {
namespace {

using namespace std::chrono_literals;
using namespace service::testing;
using sollan_common::debug::debug;
using sollan_common::log::Level;
using sollan_common::log::LogCapture;
using ::testing::ElementsAre;

// Log target that every LogCapture here filters on; the "=trace" or "=warn" suffix added at each
// use sets the lowest level captured.
constexpr std::string_view kTarget = "ostrel_client::service::network";

// Doubling from 20ms gives 20, 40, …, 2560; the next value, 5120, is over the cap, so it is
// clamped to 5000 and stays there.
TEST(RetryDelay, DoublesFromTwentyMillisecondsAndStaysAtFiveSeconds) {
  RetryDelay delay;
  std::vector<std::chrono::milliseconds> waits;
  // Eleven draws are enough to show the cap holding for three calls in a row.
  for (int i = 0; i < 11; ++i) waits.push_back(delay.next());
  EXPECT_THAT(waits,
              ElementsAre(20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2560ms, 5000ms, 5000ms, 5000ms));
}

// ---- Judging one attempt ---------------------------------------------------------------------------

const AttemptContext kContext{sollan_common::types::FileSystemId{0x1a}, "getattr", 2};

// Renders one result as Ok(operation id) on success, or as the debug text of its error, so that a
// whole result list can be compared as one string.
std::string result_form(const OperationResult& result) {
  return result ? "Ok(" + std::to_string(result->operation_id()) + ")" : debug(result.error());
}

// The judgement in a short text: "retry", "refresh", "failed: <error>" or "ok: [<results>]".
std::string judged(AttemptOutcome outcome) {
  // The refresh flavour of AttemptRetry is what FilesystemUnowned produces; every other retry
  // prints as a plain "retry".
  if (auto* retry = std::get_if<AttemptRetry>(&outcome)) return retry->refresh_endpoint ? "refresh" : "retry";
  if (auto* failure = std::get_if<AttemptFailed>(&outcome)) return "failed: " + debug(failure->error);
  std::string text = "ok: [";
  // Any other alternative is read as AttemptSucceeded; std::get throws std::bad_variant_access if
  // the outcome holds none of the three.
  for (const auto& result : std::get<AttemptSucceeded>(outcome).results) {
    // Adds a separator before every result except the first, which is detected by the text still
    // ending in the opening bracket.
    if (text.back() != '[') text += ", ";
    text += result_form(result);
  }
  return text + "]";
}

// One table row: a factory for the transport outcome, the expected short judgement from judged,
// and the exact log lines the judgement must emit.
struct JudgementCase {
  std::string name;
  // A factory rather than a value, so each run builds its own outcome when the case is executed.
  std::function<NetworkOutcome()> outcome;
  std::string expected;
  std::vector<LogCapture::Line> lines;
};

TEST(HandleNetworkResponse, EachOutcomeAndStatusFollowsItsRule) {
  auto warn = [](std::string text) {
    return LogCapture::Line{Level::Warn, std::string(kTarget), std::move(text)};
  };
  const std::vector<JudgementCase> cases = {
      {"transient error",
       [] { return failed(NetworkError::connection_closed()); },
       "retry",
       {warn("[dsk-000000000000001a] Failed to send getattr request (retry=2): ConnectionClosed")}},
      {"other error",
       [] { return failed(NetworkError::input_error("bad frame")); },
       "failed: ServerError(\"Failed to send getattr request: InputError(bad frame)\")",
       {warn("[dsk-000000000000001a] Failed to send getattr request: InputError(bad frame)")}},
      {"no answer",
       [] { return unanswered(7); },
       "retry",
       {warn("[dsk-000000000000001a] No response from server for getattr request (retry=2): "
             "NetworkRequestId(7)")}},
      {"unknown status among others",
       [] {
         // An unknown status fails only its own entry, which becomes a ServerError with a single
         // Error log line, while the entries around it keep their own results.
         return received({message(status(1, file_protocol::Ok)),
                          message(status(2, static_cast<file_protocol::ResponseStatus>(99))),
                          message(status(3, file_protocol::NoEntry))});
       },
       "ok: [Ok(1), ServerError(\"Unknown response status: 99\"), NoSuchFile]",
       {{Level::Error, std::string(kTarget),
         "Received unknown response status 99 from server, treating as error"}}},
      {"two attachments",
       [] {
         // A message with two attachments fails the whole attempt, and nothing is logged.
         return received({message(status(1, file_protocol::Ok), {"a", "b"})});
       },
       "failed: ServerError(\"Received unexpected number of attachments to getattr request: 2\")",
       {}},
      {"time-out after a success",
       [] {
         // A Timeout entry turns the attempt into a plain retry even though an Ok came first; the
         // warning names request id 9, the id given to received.
         return received({message(status(1, file_protocol::Ok)), message(status(2, file_protocol::Timeout))},
                         9);
       },
       "retry",
       {warn("[dsk-000000000000001a] Server returned timeout for getattr request (retry=2): "
             "NetworkRequestId(9)")}},
      {"time-out after a failure",
       [] {
         // After a NoEntry the Timeout is kept as an ordinary entry result instead of causing a
         // retry, which is the contrast with the previous case.
         return received(
             {message(status(1, file_protocol::NoEntry)), message(status(2, file_protocol::Timeout))});
       },
       "ok: [NoSuchFile, Timeout]",
       {}},
      {"file system unowned",
       [] { return received({message(status(1, file_protocol::FilesystemUnowned))}); },
       "refresh",
       {warn("File system unowned, refreshing endpoint and retrying")}},
      {"crc mismatch on the last message",
       [] {
         // A CRC mismatch on the last message retries the whole attempt and logs at Info with the
         // operation id 5, not a request id.
         return received(
             {message(status(4, file_protocol::Ok)), message(status(5, file_protocol::CrcMismatch))});
       },
       "retry",
       {{Level::Info, std::string(kTarget), "CRC mismatch on operation id 5"}}},
      {"other statuses map to file errors",
       [] {
         // Shows the mapping: IoError becomes a ServerError quoting the status name, InodeLocked
         // becomes a UserError, and PermissionDenied becomes InsufficientPermissions.
         return received({message(status(1, file_protocol::IoError)),
                          message(status(2, file_protocol::InodeLocked)),
                          message(status(3, file_protocol::PermissionDenied))});
       },
       "ok: [ServerError(\"IO Error: \\\"IO_ERROR\\\"\"), UserError(\"Inode locked\"), "
       "InsufficientPermissions]",
       {}},
  };
  for (const JudgementCase& test : cases) {
    // Labels any failing expectation with the case name.
    SCOPED_TRACE(test.name);
    // A new capture for each case keeps lines from earlier cases out; trace level lets the Info
    // and Error lines through as well.
    LogCapture capture(std::string(kTarget) + "=trace");
    EXPECT_EQ(judged(handle_network_response(kContext, test.outcome())), test.expected);
    EXPECT_EQ(capture.lines(), test.lines);
  }
}

TEST(HandleNetworkResponse, KeepsTheAnswerButNotItsStatusAndCountsCrcMismatches) {
  statistics::MetricsCapture metrics;
  Response response = status(8, file_protocol::Ok);
  // Set so the test can show that the error text is dropped from the kept answer, while the
  // delegation and ping fields set next survive.
  response.set_error_message("ignored");
  response.add_delegations_issued()->set_inode_id(5);
  response.mutable_pingresponse()->set_server_receive_timestamp_ns(77);
  // The single message carries one attachment, "data".
  auto outcome = handle_network_response(kContext, received({message(response, {"data"})}));
  auto& results = std::get<AttemptSucceeded>(outcome).results;
  ASSERT_EQ(results.size(), 1u);
  const NetworkResponse& answer = *results[0];
  EXPECT_FALSE(answer.response.has_error_message());
  EXPECT_EQ(answer.response.delegations_issued(0).inode_id(), 5u);
  EXPECT_EQ(answer.response.pingresponse().server_receive_timestamp_ns(), 77u);
  ASSERT_TRUE(answer.attachment);
  EXPECT_EQ(std::string(answer.attachment->get().begin(), answer.attachment->get().end()), "data");
  // The printed oneof shows client_send_timestamp_ns as 0 because it was never set.
  EXPECT_EQ(response_text(answer),
            "Some(PingResponse(PingResponse { client_send_timestamp_ns: 0, "
            "server_receive_timestamp_ns: 77 }))");

  // Each CRC mismatch adds one to client.crc_errors, so two calls give 2; the Ok answer handled
  // earlier under the same capture added nothing.
  handle_network_response(kContext, received({message(status(1, file_protocol::CrcMismatch))}));
  handle_network_response(kContext, received({message(status(1, file_protocol::CrcMismatch))}));
  EXPECT_EQ(metrics.counters()["client.crc_errors"], 2u);
}

// ---- Sending with retry ----------------------------------------------------------------------------

TEST(SendBatchWithRetry, RetriesTheSameBatchWithBackOffUntilAnAttemptSucceeds) {
  // Warn level keeps exactly the ten failure warnings and nothing quieter.
  LogCapture capture(std::string(kTarget) + "=warn");
  NetworkFixture fixture;
  // Ten transfer failures followed by one success should give eleven sends and ten back-off
  // sleeps.
  for (int i = 0; i < 10; ++i)
    fixture.transport->script([](const RequestBatch&) { return failed(NetworkError::transfer_failed("x")); });
  fixture.transport->script(
      [](const RequestBatch& batch) { return answer_each(batch, [](auto&, auto&) {}); });
  auto result = run(fixture.network.send_request_with_retry(
      client::get_attributes_request(sollan_common::types::InodeIdV1{2}), "getattr", NetworkLocationId{0},
      std::nullopt));
  ASSERT_TRUE(result);
  // The sleeps follow the RetryDelay sequence, and the last two are capped at 5000ms.
  EXPECT_THAT(*fixture.sleeps,
              ElementsAre(20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2560ms, 5000ms, 5000ms));
  const auto sent = fixture.transport->sent();
  ASSERT_EQ(sent.size(), 11u);
  for (const auto& attempt : sent) EXPECT_EQ(attempt.batch, sent[0].batch);  // the very same messages
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 10u);
  EXPECT_EQ(messages[0],
            "[dsk-000000000000001a] Failed to send getattr request (retry=0): TransferFailed(x)");
  // The retry count in the log starts at 0, so the tenth failure reads retry=9.
  EXPECT_EQ(messages[9],
            "[dsk-000000000000001a] Failed to send getattr request (retry=9): TransferFailed(x)");
  // The window halved on every failure and grew by one on the success.
  EXPECT_EQ(fixture.network.congestion_windows()->get_or_create(NetworkLocationId{0}).get_congestion_window(),
            2u);
}

TEST(SendRequestWithRetry, NumbersOperationsFromTheFirstIdAndCarriesSlotAndCaller) {
  NetworkFixture fixture;
  fixture.transport->set_fallback(
      [](const RequestBatch& batch) { return answer_each(batch, [](auto&, auto&) {}); });
  // The clone is taken before any request is sent; the operation ids below show it draws from the
  // same counter.
  auto clone = fixture.network.clone_box();
  ASSERT_TRUE(run(fixture.network.send_request_with_retry(client::checkin_all_request(), "checkin_all",
                                                          NetworkLocationId{0}, std::nullopt)));
  ASSERT_TRUE(
      run(clone->checkin(sollan_common::types::InodeIdV1{4}, sollan_common::types::UnixUserV1{1000, 100})));
  const auto sent = fixture.transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto& first = sent[0].batch->at(0)->request;
  // The first request sent through either handle gets FIRST_OPERATION_ID.
  EXPECT_EQ(first.operation_id(), FIRST_OPERATION_ID);
  // A slot is drawn from the pool for each request; this one got slot 0.
  EXPECT_TRUE(first.has_slot_id());
  EXPECT_EQ(first.slot_id(), 0u);
  // checkin_all is sent with no requesting user, whereas checkin carries the uid and gid it was
  // given.
  EXPECT_FALSE(first.has_requesting_user());
  EXPECT_TRUE(sent[0].batch->at(0)->attachments.empty());
  const auto& second = sent[1].batch->at(0)->request;
  EXPECT_EQ(second.operation_id(), FIRST_OPERATION_ID + 1);  // the clone shares the counter
  EXPECT_EQ(second.requesting_user().uid(), 1000u);
  EXPECT_EQ(second.requesting_user().gid(), 100u);
  // All 256 slots are free again after both requests, so each slot went back to the pool when its
  // request completed.
  EXPECT_EQ(fixture.network.slot_pool()->free_slots().size(), 256u);  // both slots came back
}

TEST(OwnedOstrelServiceClient, CopiesAreIndependentHandlesSharingOneNetwork) {
  NetworkFixture fixture;
  fixture.transport->set_fallback(
      [](const RequestBatch& batch) { return answer_each(batch, [](auto&, auto&) {}); });
  // Built around a TestNetwork copy of the fixture's network; it is held in an optional so it can
  // be destroyed part-way through the test.
  std::optional<client::OwnedOstrelServiceClient> owned(std::in_place,
                                                        std::make_unique<TestNetwork>(fixture.network));
  const client::OwnedOstrelServiceClient copy = *owned;
  ASSERT_TRUE(run((*owned)->set_immutable(sollan_common::types::InodeIdV1{3})));
  owned.reset();  // the copy outlives the handle it was made from
  // The copy keeps working after the original is gone and continues the numbering at +1, so both
  // handles share one network and one counter.
  ASSERT_TRUE(run(copy->set_mutable(sollan_common::types::InodeIdV1{3})));
  const auto sent = fixture.transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].batch->at(0)->request.operation_id(), FIRST_OPERATION_ID);
  EXPECT_EQ(sent[1].batch->at(0)->request.operation_id(), FIRST_OPERATION_ID + 1);
}

// checkin_all is a single request, so an answer with two messages comes back as a ServerError that
// names the count.
TEST(SendRequestWithRetry, AnAnswerWithAnotherNumberOfMessagesIsAServerError) {
  NetworkFixture fixture;
  fixture.transport->script([](const RequestBatch&) {
    return received({message(status(1, file_protocol::Ok)), message(status(2, file_protocol::Ok))});
  });
  auto result = run(fixture.network.send_request_with_retry(client::checkin_all_request(), "checkin_all",
                                                            NetworkLocationId{0}, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(debug(result.error()),
            "ServerError(\"Received unexpected number of responses to checkin_all request: 2\")");
}

// The plain fixture has no authentication, so FilesystemUnowned cannot refresh the endpoint and
// the request is simply retried after the first back-off.
TEST(SendRequestWithRetry, FileSystemUnownedWithoutAuthenticationRetriesWithoutRefresh) {
  NetworkFixture fixture;
  fixture.transport->script(
      [](const RequestBatch&) { return received({message(status(1, file_protocol::FilesystemUnowned))}); });
  fixture.transport->script(
      [](const RequestBatch& batch) { return answer_each(batch, [](auto&, auto&) {}); });
  EXPECT_TRUE(run(fixture.network.send_request_with_retry(client::checkin_all_request(), "checkin_all",
                                                          NetworkLocationId{0}, std::nullopt)));
  // Exactly one sleep of 20ms, the first RetryDelay value.
  EXPECT_THAT(*fixture.sleeps, ElementsAre(20ms));
}

TEST(PingEndpoint, CountsRoundTripsAndServerTimestampsSeparately) {
  NetworkFixture fixture;
  // A count of zero sends nothing and still succeeds.
  EXPECT_TRUE(run(fixture.network.ping_endpoint("none", NetworkLocationId{0}, 0)));
  EXPECT_TRUE(fixture.transport->sent().empty());

  fixture.transport->script([](const RequestBatch& batch) {
    // The first reply echoes the client send timestamp and sets a server receive time of 42; the
    // second reply leaves the ping response empty.
    return answer_each(batch, [](const auto& request, Response& response) {
      response.mutable_pingresponse()->set_client_send_timestamp_ns(
          request.ping().client_send_timestamp_ns());
      response.mutable_pingresponse()->set_server_receive_timestamp_ns(42);
    });
  });
  fixture.transport->script(
      [](const RequestBatch& batch) { return answer_each(batch, [](auto&, auto&) {}); });
  auto result = run(fixture.network.ping_endpoint("file system", NetworkLocationId{0}, 2));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->label, "file system");
  EXPECT_EQ(result->round_trip_times_ns.size(), 2u);
  // Both round trips are counted, but only the first reply carried a server timestamp, so there is
  // one entry here.
  EXPECT_THAT(result->server_receive_timestamps_ns, ElementsAre(42u));
  const auto sent = fixture.transport->sent();
  // The client stamps each ping with a nonzero send time.
  EXPECT_GT(sent[0].batch->at(0)->request.ping().client_send_timestamp_ns(), 0u);

  // This failure answers the first ping sent by ping_all_endpoints, and the result comes back
  // wrapped as a ServerError.
  fixture.transport->script([](const RequestBatch&) { return failed(NetworkError::internal_error("down")); });
  auto failure = run(fixture.network.ping_all_endpoints(3));
  ASSERT_FALSE(failure);
  EXPECT_EQ(debug(failure.error()), "ServerError(\"Failed to send ping request: InternalError(down)\")");
}

TEST(CongestionWindows, EachLocationGetsOneWindowWithTheSameLimits) {
  // A maximum of 64 gives every window the range (1, 64).
  auto windows = *CongestionWindows::create(64);
  EXPECT_EQ(debug(windows->get_or_create(NetworkLocationId{0})),
            "DynamicAsyncCongestionWindow[sfp_0, (1, 64)]");
  EXPECT_EQ(debug(windows->get_or_create(NetworkLocationId{3})),
            "DynamicAsyncCongestionWindow[sfp_3, (1, 64)]");
  // A second get_or_create for location 3 reuses the existing window, so there are still only two.
  windows->get_or_create(NetworkLocationId{3});
  EXPECT_EQ(windows->windows().size(), 2u);
  // A maximum of zero is rejected with a message instead of producing a window set.
  EXPECT_EQ(CongestionWindows::create(0).error(), "max_window must be greater than 0");
}

}  // namespace
}  // namespace ostrel_client::service::network

namespace ostrel_client::service::network {
namespace {

TEST(RefreshEndpointAfterUnowned, ReadsTheEndpointThenForcesARefreshAndReportsItsFailure) {
  const sollan_common::types::FileSystemId disk{0xab};
  // In each case, scripts are extra mount answers queued on the auth server, to be read after the
  // initial stale answer.
  const struct {
    std::string name;
    std::vector<ostrel_test_support::MountScript> scripts;
    std::string expected;
    std::vector<LogCapture::Line> lines;
  } cases[] = {
      {"the same endpoint", {}, "retry", {}},
      {"no endpoint before the refresh",
       {refusal()},
       "retry",
       {{Level::Info, std::string(kTarget),
         "endpoint for disk:\"fs-ab\" change from None to 127.0.0.1:9000, trying the new one"}}},
      {"the refresh fails",
       {refusal(), refusal()},
       "ConnectionError(\"Failed to handle filesystem unowned: FileSystemUnowned\")",
       {{Level::Warn, std::string(kTarget), "Failed to refresh endpoint state: ConnectionFailed(gone)"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from a new AuthFixture seeded with stale_answer, so queued scripts do not
    // carry over between cases.
    AuthFixture auth(stale_answer());
    auto client = auth.create();
    for (const auto& script : test.scripts) auth.server.enqueue(script);
    LogCapture capture(std::string(kTarget) + "=trace");
    // The result is an optional error, and an empty one means the caller may retry; the check
    // below prints it as "retry".
    auto failure = auth.on_runtime(refresh_endpoint_after_unowned(client, disk));
    EXPECT_EQ(failure ? debug(*failure) : "retry", test.expected);
    EXPECT_EQ(capture.lines(), test.lines);
  }
}

TEST(PingAllEndpoints, PingsThePrimaryAndEveryReadEndpointAfterTheFirst) {
  ostrel_test_support::MountAnswer answer;
  // Three read endpoints are given, but only the second and third are pinged, as read-1 and
  // read-2, and the primary is pinged first at location 0.
  answer.read_endpoints = {
      {"127.0.0.1", "9000", "a"}, {"127.0.0.2", "9000", "b"}, {"127.0.0.3", "9000", "c"}};
  AuthFixture auth(answer);
  NetworkFixture fixture(256, false, auth.create());
  fixture.transport->set_fallback(
      [](const RequestBatch& batch) { return answer_each(batch, [](auto&, auto&) {}); });
  auto results = run(fixture.network.ping_all_endpoints(2));
  ASSERT_TRUE(results);
  std::vector<std::string> labels;
  for (const auto& result : *results) {
    labels.push_back(result.label);
    EXPECT_EQ(result.round_trip_times_ns.size(), 2u);
    EXPECT_TRUE(result.server_receive_timestamps_ns.empty());
  }
  EXPECT_THAT(labels, ElementsAre("file system", "read-1", "read-2"));
  std::vector<std::uint64_t> locations;
  for (const auto& sent : fixture.transport->sent()) locations.push_back(sent.location.value);
  // Two pings per endpoint, sent in order: location 0, then 1, then 2.
  EXPECT_THAT(locations, ElementsAre(0u, 0u, 1u, 1u, 2u, 2u));

  // The first failure ends the whole operation, whichever endpoint it comes from.
  auto ok = [](const RequestBatch& batch) { return answer_each(batch, [](auto&, auto&) {}); };
  // With a count of 1, these two replies answer the primary and read-1, and the failure that
  // follows hits read-2.
  fixture.transport->script(ok);
  fixture.transport->script(ok);
  fixture.transport->script([](const RequestBatch&) { return failed(NetworkError::internal_error("down")); });
  auto failure = run(fixture.network.ping_all_endpoints(1));
  ASSERT_FALSE(failure);
  EXPECT_EQ(debug(failure.error()), "ServerError(\"Failed to send ping request: InternalError(down)\")");
  // The last send went to location 2, so the earlier endpoints had all completed before the
  // failure ended the operation.
  EXPECT_EQ(fixture.transport->sent().back().location, NetworkLocationId{2});
}

}  // namespace
}  // namespace ostrel_client::service::network
