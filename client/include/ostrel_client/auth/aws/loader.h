#pragma once
// The configuration loader: settles the region (the caller's choice, AWS_REGION, AWS_DEFAULT_REGION, the
// profile's `region`, the instance metadata region, in that order) and builds the default credentials
// chain around it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ostrel_client/auth/aws/providers.h"

namespace ostrel_client::auth::aws {

struct LoaderSettings {
  Environment environment = Environment::process();
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds imds_timeout{std::chrono::seconds(1)};
  std::chrono::milliseconds container_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds sts_timeout{std::chrono::seconds(10)};
};

struct AwsConfig {
  std::optional<std::string> region;
  std::shared_ptr<CredentialsProvider> credentials_provider;
  // What the providers were built with; STS clients are made from it.
  ProviderContext context;
};

// The region of the chain, unchecked: callers that put it into a host name check it themselves.
boost::asio::awaitable<std::optional<std::string>> resolve_region(std::optional<std::string> configured,
                                                                  const ProviderContext& context);

boost::asio::awaitable<AwsConfig> load_aws_config(std::optional<std::string> region, LoaderSettings settings);

}  // namespace ostrel_client::auth::aws
