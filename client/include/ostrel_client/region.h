#pragma once
// The service installation a client talks to, and the two host names derived from it: the mount server's
// address and the TLS server name of the data servers. Immutable once made; making one resolves the mount
// server's address, so a misspelt or unreachable name is refused up front.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_client/resolver.h"

namespace ostrel_client::region {

// The DNS domain under which every derived service host name lives.
inline constexpr std::string_view SERVICE_DOMAIN = "ostrel.cloud";
inline constexpr std::uint16_t CONTROL_SERVER_PORT = 8100;

class Region {
 public:
  // Errors are texts for the user.
  static std::expected<Region, std::string> create(
      std::string provider, std::string region, std::string stage, std::string cell,
      std::optional<std::string> control_server, std::optional<std::string> tls_hostname,
      resolver::HostResolver& resolver = resolver::system_resolver());
  // "provider-region", e.g. "aws-us-east-1".
  static std::expected<Region, std::string> try_from_region(
      std::string_view text, resolver::HostResolver& resolver = resolver::system_resolver());
  // "[stage].[provider.]region.cell".
  static std::expected<Region, std::string> try_from_environment(
      std::string_view text, resolver::HostResolver& resolver = resolver::system_resolver());
  static std::expected<Region, std::string> try_from_hostnames(
      std::optional<std::string> control_server, std::optional<std::string> tls_hostname,
      resolver::HostResolver& resolver = resolver::system_resolver());

  // host:port of the mount server.
  std::string get_control_server() const;
  // The data servers' TLS server name (no port).
  std::string get_tls_hostname() const;

  const std::string& provider() const { return provider_; }
  const std::string& region() const { return region_; }
  const std::string& stage() const { return stage_; }
  const std::string& cell() const { return cell_; }
  // The first address the mount server's address resolved to when the region was made.
  const resolver::SocketAddress& control_server_address() const { return control_server_address_; }

 private:
  Region() = default;
  std::string derived_name(std::string_view service) const;

  std::string provider_;
  std::string region_;
  std::string stage_;
  std::string cell_;
  std::optional<std::string> control_server_;
  std::optional<std::string> tls_hostname_;
  resolver::SocketAddress control_server_address_;
};

}  // namespace ostrel_client::region
