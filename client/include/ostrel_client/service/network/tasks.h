#pragma once
// The client network's three background tasks, each one task handling its events one at a time, each
// owned by the network (it ends them when it is shut down or dropped) and holding only the network's
// sender, never the network:
//   endpoint-change listener  closes the connections to a primary endpoint the mount server moved away
//                             from; ends when the channel closes or it falls behind (with a warning)
//   failure-report task       reports each FAILED notification to the server, one at a time; ends when
//                             the channel is closed and empty
//   congestion summary        every 60 s sets the window gauge and, at trace level, logs every window;
//                             ends only with the network
// All log lines have the target `ostrel_client::service::network`.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "ostrel_client/auth/mount/client.h"
#include "ostrel_client/filesystem_status.h"
#include "ostrel_client/service/network/congestion_windows.h"
#include "ostrel_client/service/network/retry.h"
#include "sollan_common/async/broadcast.h"
#include "sollan_common/async/channel.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::service::network {

using EndpointChangeReceiver = sollan_common::async::broadcast::Receiver<auth::AuthenticationState>;
using FailureNotifications = sollan_common::async::mpsc::Receiver<filesystem_status::FailureNotification>;

inline constexpr std::chrono::seconds CONGESTION_SUMMARY_INTERVAL{60};
inline constexpr std::string_view kNetworkTarget = "ostrel_client::service::network";

// The warning with which the listener ends.
std::string endpoint_channel_failure(const sollan_common::async::broadcast::RecvError& error);

template <class Network>
boost::asio::awaitable<void> endpoint_change_listener(Network network, EndpointChangeReceiver changes) {
  for (;;) {
    auto state = co_await sollan_common::async::wait(changes.recv());
    if (!state) {
      OSTREL_LOG_WARN(kNetworkTarget, "{}", endpoint_channel_failure(state.error()));
      co_return;
    }
    // The state that was current until the refresh: leave its endpoint.
    network.transport()->shutdown_location_by_address(state->endpoint);
  }
}

// The report's failure time: whole seconds since the epoch, 0 before it.
std::uint64_t failure_time(std::chrono::system_clock::time_point time);

template <class Network>
boost::asio::awaitable<void> send_failure_report(Network& network,
                                                 const filesystem_status::FailureNotification& failure) {
  OSTREL_LOG_INFO(kNetworkTarget, "Sending failure report to server: {}", failure.reason);
  file_protocol::RequestOperation request;
  auto& report = *request.mutable_reportclientfailure();
  report.set_reason(failure.reason);
  report.set_failure_time(failure_time(failure.time));
  report.set_backtrace(failure.backtrace);
  auto response = co_await network.send_request_with_retry(std::move(request), "failure_report",
                                                           NetworkLocationId{0}, std::nullopt);
  if (!response) {
    OSTREL_LOG_ERROR(kNetworkTarget, "Failed to send failure report to server: {}",
                     sollan_common::debug::dbg(response.error()));
  }
}

template <class Network>
boost::asio::awaitable<void> failure_report_task(FailureNotifications notifications, Network network) {
  for (;;) {
    auto failure = co_await sollan_common::async::wait(notifications.recv());
    if (!failure) {
      OSTREL_LOG_DEBUG(kNetworkTarget, "Failure notification channel closed, exiting task");
      co_return;
    }
    co_await send_failure_report(network, *failure);
  }
}

// One summary: the gauge "client.network.congestion_window" ends at the last window's size.
void summarize_congestion_windows(const CongestionWindows& windows);

boost::asio::awaitable<void> congestion_summary_task(std::shared_ptr<CongestionWindows> windows, Sleep sleep);

}  // namespace ostrel_client::service::network
