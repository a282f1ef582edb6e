#pragma once
// The ids of request batches and of locations.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace sollan_common::network {

// Names one request batch on one connection; the answering frame carries the same id.
struct NetworkRequestId {
  std::uint64_t value = 0;
  auto operator<=>(const NetworkRequestId&) const = default;
  friend void debug_fmt(std::string& out, NetworkRequestId id) {
    fmt::format_to(std::back_inserter(out), "NetworkRequestId({})", id.value);
  }
};

// A destination the client can send to; 0 is the disk's primary data endpoint.
struct NetworkLocationId {
  std::uint64_t value = 0;
  auto operator<=>(const NetworkLocationId&) const = default;
  friend void debug_fmt(std::string& out, NetworkLocationId id) {
    fmt::format_to(std::back_inserter(out), "NetworkLocationId({})", id.value);
  }
};

}  // namespace sollan_common::network

// Display forms equal the debug forms.
template <>
struct fmt::formatter<sollan_common::network::NetworkRequestId> : fmt::formatter<std::string_view> {
  auto format(sollan_common::network::NetworkRequestId id, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "NetworkRequestId({})", id.value);
  }
};

template <>
struct fmt::formatter<sollan_common::network::NetworkLocationId> : fmt::formatter<std::string_view> {
  auto format(sollan_common::network::NetworkLocationId id, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "NetworkLocationId({})", id.value);
  }
};
