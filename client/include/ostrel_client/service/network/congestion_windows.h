#pragma once
// One congestion window per network location, as the request sender takes its permits: named "sfp_" and
// the location number, between 1 and the maximum. Location 0's exists from the start; the others are made
// on first use and never removed, so the congestion summary covers every location used since start.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sollan_common/network/congestion.h"
#include "sollan_common/network/ids.h"
#include "sollan_common/sync/blocking.h"

namespace ostrel_client::service::network {

using sollan_common::network::DynamicAsyncCongestionWindow;
using sollan_common::network::NetworkLocationId;

class CongestionWindows {
 public:
  // Fails only for a maximum of 0.
  static std::expected<std::shared_ptr<CongestionWindows>, std::string> create(std::uint32_t max_window);

  DynamicAsyncCongestionWindow get_or_create(NetworkLocationId location);
  // Every window, by location.
  std::vector<std::pair<NetworkLocationId, DynamicAsyncCongestionWindow>> windows() const;

 private:
  explicit CongestionWindows(std::uint32_t max_window) : max_window_(max_window) {}

  sollan_common::sync::Mutex<std::map<std::uint64_t, DynamicAsyncCongestionWindow>> windows_;
  std::uint32_t max_window_;
};

}  // namespace ostrel_client::service::network
