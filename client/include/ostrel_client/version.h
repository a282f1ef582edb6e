#pragma once
// The version this client reports to the data servers in every connection handshake.

#include <cstdint>
#include <string_view>

namespace ostrel_client::version {

inline constexpr std::string_view CLIENT_VERSION = "0.8.0";

// The version code of CLIENT_VERSION (800).
std::uint32_t get_client_version();

}  // namespace ostrel_client::version
