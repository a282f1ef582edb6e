/*
 * Tests the background tasks of the network layer: the endpoint change listener, which shuts down
 * connections for each authentication state it receives on a broadcast channel; the failure report
 * task, which sends each notification as a ReportClientFailure request; and congestion window
 * summaries, both the one-off function and the periodic task, along with hostname and version
 * values. Each task is driven with run() until its input channel closes or errors, or until a fake
 * sleep throws. Effects are read back from the fixture transport's shutdowns and sends, from
 * captured log lines and from the metrics capture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel_client/service/network/tasks.h"
#include "ostrel_client/statistics.h"
#include "ostrel_client/user_agent.h"
#include "ostrel_client/version.h"
#include "service_fixture.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::service::network {
namespace {

using namespace service::testing;
using namespace std::chrono_literals;
using sollan_common::debug::debug;
using sollan_common::log::Level;
using sollan_common::log::LogCapture;
namespace broadcast = sollan_common::async::broadcast;
namespace mpsc = sollan_common::async::mpsc;

// Builds a state with only its endpoint set; value() throws if the address does not parse.
auth::AuthenticationState state_at(std::string_view address) {
  auth::AuthenticationState state;
  state.endpoint = resolver::parse_socket_address(address).value();
  return state;
}

TEST(EndpointChangeListener, ClosesTheOldEndpointsConnectionsAndEndsWhenTheChannelCloses) {
  NetworkFixture fixture;
  LogCapture capture(std::string(kNetworkTarget) + "=trace");
  // The channel is created here, and the sender is moved into a block-scoped variable below, so it
  // is destroyed and the channel closed once the two queued states have been sent.
  auto [sender, receiver] = broadcast::channel<auth::AuthenticationState>(10);
  sender.send(state_at("10.0.0.1:9000"));
  sender.send(state_at("10.0.0.2:9000"));
  { auto gone = std::move(sender); }
  run(endpoint_change_listener(fixture.network, std::move(receiver)));
  const auto shutdowns = fixture.transport->shutdowns();
  // One shutdown for each state received, in the order the states were sent.
  ASSERT_EQ(shutdowns.size(), 2u);
  EXPECT_EQ(resolver::to_string(shutdowns[0]), "10.0.0.1:9000");
  EXPECT_EQ(resolver::to_string(shutdowns[1]), "10.0.0.2:9000");
  EXPECT_EQ(
      capture.lines(),
      (std::vector<LogCapture::Line>{
          {Level::Warn, std::string(kNetworkTarget),
           "Endpoint changed channel closed, exiting task: InternalError(Failed to receive endpoint changed: "
           "Closed)"}}));
}

TEST(EndpointChangeListener, EndsWhenItFallsBehind) {
  NetworkFixture fixture;
  LogCapture capture(std::string(kNetworkTarget) + "=warn");
  // Capacity 2 with three sends makes the receiver lag by one, so its first receive fails with
  // Lagged(1) and the task exits without shutting anything down.
  auto [sender, receiver] = broadcast::channel<auth::AuthenticationState>(2);
  for (int i = 0; i < 3; ++i) sender.send(state_at("10.0.0.1:9000"));
  run(endpoint_change_listener(fixture.network, std::move(receiver)));
  EXPECT_TRUE(fixture.transport->shutdowns().empty());
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Endpoint changed channel closed, exiting task: "
                                     "InternalError(Failed to receive endpoint changed: Lagged(1))"});
}

TEST(FailureReportTask, ReportsEachFailureAndEndsWhenTheChannelIsClosedAndEmpty) {
  NetworkFixture fixture;
  fixture.transport->script(
      [](const RequestBatch& batch) { return answer_each(batch, [](auto&, auto&) {}); });
  fixture.transport->script([](const RequestBatch&) { return failed(NetworkError::internal_error("down")); });
  auto [sender, receiver] = mpsc::unbounded_channel<filesystem_status::FailureNotification>();
  // 1700000000.9 seconds after the epoch is reported as whole seconds, 1700000000.
  sender.send({"disk full", "bt-1", std::chrono::system_clock::time_point(1700000000s + 900ms)});
  // A time before the epoch is sent as failure_time 0.
  sender.send({"before the epoch", "bt-2", std::chrono::system_clock::time_point(-5s)});
  { auto gone = std::move(sender); }
  LogCapture capture(std::string(kNetworkTarget) + "=debug");
  // The second send fails; the task logs it at Error and carries on, then exits at Debug once the
  // channel is closed and empty.
  run(failure_report_task(std::move(receiver), fixture.network));
  const auto sent = fixture.transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(debug(sollan_common::proto::oneof(sent[0].batch->at(0)->request, "request_data")),
            "Some(ReportClientFailure(ReportClientFailure { reason: \"disk full\", failure_time: 1700000000, "
            "backtrace: \"bt-1\" }))");
  EXPECT_EQ(sent[1].batch->at(0)->request.reportclientfailure().failure_time(), 0u);
  EXPECT_FALSE(sent[0].batch->at(0)->request.has_requesting_user());
  const auto& w = kNetworkTarget;
  EXPECT_EQ(
      capture.lines(),
      (std::vector<LogCapture::Line>{
          {Level::Info, std::string(w), "Sending failure report to server: disk full"},
          {Level::Info, std::string(w), "Sending failure report to server: before the epoch"},
          {Level::Warn, std::string(w),
           "[dsk-000000000000001a] Failed to send failure_report request: InternalError(down)"},
          {Level::Error, std::string(w),
           "Failed to send failure report to server: ServerError(\"Failed to send failure_report request: "
           "InternalError(down)\")"},
          {Level::Debug, std::string(w), "Failure notification channel closed, exiting task"}}));
}

TEST(CongestionSummary, ReportsEveryWindowAtTraceLevelAndGaugesTheLast) {
  auto windows = *CongestionWindows::create(64);
  windows->get_or_create(NetworkLocationId{1});
  // Two permits that each note success grow this window from 1 to 3.
  auto busy = windows->get_or_create(NetworkLocationId{2});
  for (int i = 0; i < 2; ++i) {
    auto permit = run(busy.acquire_permit());
    std::move(permit).note_success();
  }
  statistics::MetricsCapture metrics;
  {
    // Nothing is logged at debug level, because the summary is emitted only at trace.
    LogCapture quiet(std::string(kNetworkTarget) + "=debug");
    summarize_congestion_windows(*windows);
    EXPECT_TRUE(quiet.lines().empty());
  }
  LogCapture capture(std::string(kNetworkTarget) + "=trace");
  summarize_congestion_windows(*windows);
  EXPECT_EQ(
      capture.messages(),
      std::vector<std::string>{
          "Congestion Window Summary: (Window: DynamicAsyncCongestionWindow[sfp_0, (1, 64)], Location ID: "
          "NetworkLocationId(0), Window Size: 1), (Window: DynamicAsyncCongestionWindow[sfp_1, (1, 64)], "
          "Location ID: NetworkLocationId(1), Window Size: 1), (Window: DynamicAsyncCongestionWindow[sfp_2, "
          "(1, "
          "64)], Location ID: NetworkLocationId(2), Window Size: 3), "});
  // The gauge holds the size of the last window listed, which is 3.
  EXPECT_EQ(metrics.gauges()["client.network.congestion_window"], 3.0);
}

// Thrown from the fake sleep so the test can leave the task's endless loop.
struct StopTask {};

TEST(CongestionSummary, TheTaskSummarisesOnceEverySixtySeconds) {
  auto windows = *CongestionWindows::create(64);
  std::vector<std::chrono::milliseconds> sleeps;
  LogCapture capture(std::string(kNetworkTarget) + "=trace");
  Sleep sleep = [&](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    sleeps.push_back(delay);
    // Throwing on the third sleep leaves exactly two summaries, because each summary runs after a
    // 60-second sleep.
    if (sleeps.size() == 3) throw StopTask{};
    co_return;
  };
  EXPECT_THROW(run(congestion_summary_task(windows, sleep)), StopTask);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{60s, 60s, 60s}));
  EXPECT_EQ(capture.messages().size(), 2u);
}

TEST(UserAgent, HostNameIsTheNodeNameWithInvalidUtf8Replaced) {
  EXPECT_EQ(user_agent::hostname_from(std::string("build-7")), "build-7");
  // The invalid byte 0xff is replaced by U+FFFD, which is encoded as EF BF BD.
  EXPECT_EQ(user_agent::hostname_from(std::string("ho\xffst")), "ho\xef\xbf\xbdst");
  LogCapture capture("ostrel_client::user_agent=warn");
  // When the host name cannot be read, the result is "unknown" and the error is logged as a
  // warning.
  EXPECT_EQ(user_agent::hostname_from(std::unexpected(std::make_error_code(std::errc::permission_denied))),
            "unknown");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to get hostname: Permission denied"});
  EXPECT_FALSE(user_agent::get_hostname().empty());
  EXPECT_EQ(user_agent::USER_AGENT, "ostrel-node/0.1");
  EXPECT_EQ(version::get_client_version(), 800u);
}

}  // namespace
}  // namespace ostrel_client::service::network
