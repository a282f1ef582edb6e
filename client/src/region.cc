/*
 * Builds a Region, the set of names that picks which service endpoints the client talks to, from
 * one of three inputs: a provider-region string, a dotted environment string, or explicit
 * hostnames. Every path goes through create, which stores the parts and then resolves the control
 * server address once. A Region that is returned therefore always holds a resolved
 * control_server_address_. The control server and TLS hostname fall back to names built by
 * derived_name from the stored parts when no explicit value was given.
 */
#include "ostrel_client/region.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace ostrel_client::region {

// Joins the parts in a fixed order after the service label. For service "mount", cell "green",
// region "us-east-1", provider "aws" and stage "prod" it gives mount.green.us-east-1.aws.prod,
// then a dot and SERVICE_DOMAIN.
std::string Region::derived_name(std::string_view service) const {
  return fmt::format("{}.{}.{}.{}.{}.{}", service, cell_, region_, provider_, stage_, SERVICE_DOMAIN);
}

// An explicit control server is returned as given, with no port added. Only the derived name gets
// CONTROL_SERVER_PORT appended.
std::string Region::get_control_server() const {
  if (control_server_) return *control_server_;
  return fmt::format("{}:{}", derived_name("mount"), CONTROL_SERVER_PORT);
}

std::string Region::get_tls_hostname() const {
  if (tls_hostname_) return *tls_hostname_;
  return derived_name("data");
}

std::expected<Region, std::string> Region::create(std::string provider, std::string region, std::string stage,
                                                  std::string cell, std::optional<std::string> control_server,
                                                  std::optional<std::string> tls_hostname,
                                                  resolver::HostResolver& resolver) {
  Region made;
  made.provider_ = std::move(provider);
  made.region_ = std::move(region);
  made.stage_ = std::move(stage);
  made.cell_ = std::move(cell);
  made.control_server_ = std::move(control_server);
  made.tls_hostname_ = std::move(tls_hostname);

  // Resolution happens here, so a name that does not resolve fails construction instead of failing
  // the first connection. Only the first returned address is kept.
  const std::string address = made.get_control_server();
  auto addresses = resolver::resolve_host_port(resolver, address);
  if (!addresses)
    return std::unexpected(fmt::format("Invalid control server address {}: {}", address, addresses.error()));
  if (addresses->empty())
    return std::unexpected(fmt::format("Invalid control server address: no address found for {}", address));
  made.control_server_address_ = addresses->front();
  return made;
}

std::expected<Region, std::string> Region::try_from_region(std::string_view text,
                                                           resolver::HostResolver& resolver) {
  // Splits at the first dash, so "aws-us-east-1" gives provider "aws" and region "us-east-1". A
  // text with no dash is rejected.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(fmt::format(
        "Invalid region format '{}'. Expected format: provider-region (e.g., aws-us-east-1)", text));
  }
  std::string provider(text.substr(0, dash));
  std::string region(text.substr(dash + 1));
  if (provider != "aws" && provider != "gcp") {
    return std::unexpected(fmt::format("Unsupported provider '{}'. Supported providers: aws, gcp", provider));
  }
  // Only gcp us-central1 maps to the blue cell; every other supported pair gets green.
  std::string cell = (provider == "gcp" && region == "us-central1") ? "blue" : "green";
  return create(std::move(provider), std::move(region), "prod", std::move(cell), std::nullopt, std::nullopt,
                resolver);
}

std::expected<Region, std::string> Region::try_from_environment(std::string_view text,
                                                                resolver::HostResolver& resolver) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits on every dot and keeps empty pieces. On the last piece dot is npos, and substr clamps
  // the length to the rest of the text. "prod.aws.us-east-1.green" gives four parts, while an
  // empty text gives one empty part, which falls through to the format error.
  while (true) {
    const auto dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Three parts are read as stage.region.cell, with provider aws.
  if (parts.size() == 3) {
    return create("aws", std::move(parts[1]), std::move(parts[0]), std::move(parts[2]), std::nullopt,
                  std::nullopt, resolver);
  }
  if (parts.size() == 4) {
    const auto& provider = parts[1];
    if (provider != "aws" && provider != "gcp" && provider != "integration") {
      return std::unexpected(
          fmt::format("Unsupported provider '{}'. Supported providers: aws, gcp", provider));
    }
    return create(std::move(parts[1]), std::move(parts[2]), std::move(parts[0]), std::move(parts[3]),
                  std::nullopt, std::nullopt, resolver);
  }
  return std::unexpected(
      fmt::format("Invalid environment format '{}'. Expected format: [stage].[provider.]region.cell", text));
}

std::expected<Region, std::string> Region::try_from_hostnames(std::optional<std::string> control_server,
                                                              std::optional<std::string> tls_hostname,
                                                              resolver::HostResolver& resolver) {
  // Every name part is "custom", so a hostname left unset falls back to a derived name such as
  // mount.custom.custom.custom.custom plus the domain.
  return create("custom", "custom", "custom", "custom", std::move(control_server), std::move(tls_hostname),
                resolver);
}

}  // namespace ostrel_client::region
