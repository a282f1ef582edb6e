#include "sollan_common/network/congestion.h"

namespace sollan_common::network {

std::expected<void, std::string> check_window_bounds(std::uint32_t min_window, std::uint32_t max_window) {
  if (min_window == 0) return std::unexpected("min_window must be greater than 0");
  if (max_window == 0) return std::unexpected("max_window must be greater than 0");
  if (max_window < min_window) return std::unexpected("min_window must be less than or equal to max_window");
  return {};
}

std::string window_debug_form(std::string_view name, std::uint32_t min_window, std::uint32_t max_window) {
  return fmt::format("DynamicAsyncCongestionWindow[{}, ({}, {})]", name, min_window, max_window);
}

}  // namespace sollan_common::network
