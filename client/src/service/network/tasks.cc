/*
 * Holds the helpers behind the background tasks of the client network: the text logged when the
 * endpoint-change channel closes, a failure timestamp in seconds, and a periodic summary of the
 * congestion windows. The summary writes a gauge and, only at trace level, a log line.
 */
#include "ostrel_client/service/network/tasks.h"

#include <iterator>

#include "ostrel_client/statistics.h"

namespace ostrel_client::service::network {

namespace debug = sollan_common::debug;

// Wraps the receive error in an internal NetworkError and then in the exit message.
std::string endpoint_channel_failure(const sollan_common::async::broadcast::RecvError& error) {
  const auto failure = sollan_common::network::NetworkError::internal_error(
      fmt::format("Failed to receive endpoint changed: {}", debug::dbg(error)));
  return fmt::format("Endpoint changed channel closed, exiting task: {}", debug::dbg(failure));
}

// Gives whole seconds since the Unix epoch, and clamps any time before the epoch to 0.
std::uint64_t failure_time(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return time < std::chrono::system_clock::time_point{} ? 0 : static_cast<std::uint64_t>(seconds);
}

void summarize_congestion_windows(const CongestionWindows& windows) {
  // The log level is checked once, so the summary string is built only when trace is on.
  const bool trace = sollan_common::log::enabled(sollan_common::log::Level::Trace, kNetworkTarget);
  std::string summary;
  for (const auto& [location, window] : windows.windows()) {
    const std::uint32_t size = window.get_congestion_window();
    // Every window writes the same gauge name with the default labels, one after another, in the
    // order windows() returns them.
    statistics::set_gauge("client.network.congestion_window", static_cast<double>(size));
    if (trace) {
      fmt::format_to(std::back_inserter(summary), "(Window: {}, Location ID: {}, Window Size: {}), ",
                     debug::dbg(window), location, size);
    }
  }
  if (trace) OSTREL_LOG_TRACE(kNetworkTarget, "Congestion Window Summary: {}", summary);
}

// Runs until it is cancelled, and sleeps before each summary, so the first one comes one interval
// after the task starts.
boost::asio::awaitable<void> congestion_summary_task(std::shared_ptr<CongestionWindows> windows,
                                                     Sleep sleep) {
  for (;;) {
    co_await sleep(CONGESTION_SUMMARY_INTERVAL);
    summarize_congestion_windows(*windows);
  }
}

}  // namespace ostrel_client::service::network
