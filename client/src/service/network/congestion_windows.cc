/*
 * Keeps one congestion window for each network location, behind a lock, and creates a location's
 * window the first time it is asked for. Location 0's window is made eagerly in create, so a bad
 * maximum is reported there and not later.
 */
#include "ostrel_client/service/network/congestion_windows.h"

#include <fmt/format.h>

namespace ostrel_client::service::network {

// The window has a lower bound of 1 and an upper bound of max_window. If
// DynamicAsyncCongestionWindow rejects those bounds, its error string is returned and no pool is
// produced.
std::expected<std::shared_ptr<CongestionWindows>, std::string> CongestionWindows::create(
    std::uint32_t max_window) {
  std::shared_ptr<CongestionWindows> windows(new CongestionWindows(max_window));
  auto first = DynamicAsyncCongestionWindow::create("sfp_0", 1, max_window);
  if (!first) return std::unexpected(std::move(first.error()));
  windows->windows_.lock()->emplace(0, std::move(*first));
  return windows;
}

// Looks the location up under the lock and, if absent, inserts a window named "sfp_<id>", for
// example "sfp_3" for location 3. It returns the stored window by value.
DynamicAsyncCongestionWindow CongestionWindows::get_or_create(NetworkLocationId location) {
  auto windows = windows_.lock();
  auto found = windows->find(location.value);
  if (found == windows->end()) {
    // The bounds were checked when location 0's window was made.
    auto window = DynamicAsyncCongestionWindow::create(fmt::format("sfp_{}", location.value), 1, max_window_);
    found = windows->emplace(location.value, std::move(*window)).first;
  }
  return found->second;
}

// Copies every location and window pair while holding the lock, so callers can iterate without
// holding it.
std::vector<std::pair<NetworkLocationId, DynamicAsyncCongestionWindow>> CongestionWindows::windows() const {
  auto windows = windows_.lock();
  std::vector<std::pair<NetworkLocationId, DynamicAsyncCongestionWindow>> all;
  all.reserve(windows->size());
  for (const auto& [location, window] : *windows) all.emplace_back(NetworkLocationId{location}, window);
  return all;
}

}  // namespace ostrel_client::service::network
