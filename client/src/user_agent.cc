/*
 * Finds this machine's host name through uname. A failed call is logged as a warning and gives
 * "unknown"; otherwise the name goes through utf8_lossy before it is returned.
 */
#include "ostrel_client/user_agent.h"

#include <sys/utsname.h>

#include <cerrno>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::user_agent {

std::string hostname_from(const std::expected<std::string, std::error_code>& node_name) {
  if (!node_name) {
    OSTREL_LOG_WARN("ostrel_client::user_agent", "Failed to get hostname: {}", node_name.error().message());
    return "unknown";
  }
  return sollan_common::debug::utf8_lossy(std::string_view(*node_name));
}

std::string get_hostname() {
  struct utsname names {};
  if (uname(&names) != 0)
    return hostname_from(std::unexpected(std::error_code(errno, std::system_category())));
  return hostname_from(std::string(names.nodename));
}

}  // namespace ostrel_client::user_agent
