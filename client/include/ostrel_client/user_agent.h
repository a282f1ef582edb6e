#pragma once
// How this client names itself and its machine in every connection handshake.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel_client::user_agent {

inline constexpr std::string_view USER_AGENT = "ostrel-node/0.1";

// The machine's node name as `uname` reports it, invalid UTF-8 replaced by U+FFFD; "unknown" (after a
// warning) when it cannot be read.
std::string get_hostname();

// The host name from the outcome of reading the node name.
std::string hostname_from(const std::expected<std::string, std::error_code>& node_name);

}  // namespace ostrel_client::user_agent
