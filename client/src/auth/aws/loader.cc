/*
 * Resolves the AWS region from configuration, the environment, the shared profile or instance
 * metadata, then builds the default credential chain on one ProviderContext that shares one
 * HttpClient.
 */
#include "ostrel_client/auth/aws/loader.h"

namespace ostrel_client::auth::aws {

namespace asio = boost::asio;

// Sources are tried in order: a non-empty configured value, AWS_REGION, AWS_DEFAULT_REGION, the
// selected profile's region, then instance metadata. The first source that yields a value wins. An
// empty configured string counts as unset, and any metadata failure yields nullopt instead of an
// error.
asio::awaitable<std::optional<std::string>> resolve_region(std::optional<std::string> configured,
                                                           const ProviderContext& context) {
  if (configured && !configured->empty()) co_return configured;
  if (auto region = context.environment.get("AWS_REGION")) co_return region;
  if (auto region = context.environment.get("AWS_DEFAULT_REGION")) co_return region;
  // A broken profile file is the credential chain's to report; here it only means "no region from it".
  if (const auto config = load_shared_config(context.environment)) {
    if (const Profile* profile = config->selected()) {
      if (auto region = profile->get("region")) co_return region;
    }
  }
  ImdsClient imds(context);
  if (imds.disabled()) co_return std::nullopt;
  auto region = co_await imds.get("/latest/meta-data/placement/region");
  if (!region) co_return std::nullopt;
  // The metadata answer is trimmed, and an answer of only whitespace means no region.
  const auto first = region->find_first_not_of(" \t\r\n");
  const auto last = region->find_last_not_of(" \t\r\n");
  if (first == std::string::npos) co_return std::nullopt;
  co_return region->substr(first, last - first + 1);
}

asio::awaitable<AwsConfig> load_aws_config(std::optional<std::string> region, LoaderSettings settings) {
  ProviderContext context{settings.environment,      std::make_shared<HttpClient>(settings.environment),
                          std::move(settings.clock), std::nullopt,
                          settings.imds_timeout,     settings.container_timeout,
                          settings.sts_timeout};
  // The region is resolved before the chain is built, because the chain is made from this context
  // and sts_client reads context.region to pick the STS endpoint.
  context.region = co_await resolve_region(std::move(region), context);
  auto provider = default_credentials_chain(context);
  co_return AwsConfig{context.region, std::move(provider), std::move(context)};
}

}  // namespace ostrel_client::auth::aws
