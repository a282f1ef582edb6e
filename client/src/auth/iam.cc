/*
 * Authenticates this client with an AWS IAM identity. StsAuthenticator::create loads the AWS
 * configuration, requires a region and fetches credentials once. get_caller_identity checks them
 * against STS, and sign_get_caller_identity returns a presigned GetCallerIdentity URL as text
 * rather than sending it. Both take credentials from get_credentials_for_signing, which hands out
 * the cached set and refreshes it through the provider near expiry. sts_identity_maker wraps
 * create and the identity check into a callable returning an StsIdentity; failures become
 * FileError texts pointing users at an IAM role or OSTREL_DISK_TOKEN.
 */
#include "ostrel_client/auth/iam.h"

#include <fmt/format.h>

#include "ostrel_client/auth/aws/sigv4.h"
#include "ostrel_client/auth/aws/sts.h"
#include "ostrel_client/auth/mount/protocol.h"

namespace ostrel_client::auth::iam {

namespace asio = boost::asio;
using err::FileError;

namespace {

// Marks a failure that a retry cannot cure, such as an unsupported region or an unparsable
// endpoint.
SigningFailure permanent(FileError error) {
  return SigningFailure{.error = std::move(error), .permanent = true};
}

}  // namespace

FileError no_iam_role_error(std::string_view detail) {
  return FileError::generic_failure(fmt::format(
      "Unable to mount Ostrel disk because the instance does not have a valid IAM role.\n\n"
      "If you are mounting Ostrel from an AWS instance, this indicates that you haven't attached an IAM role "
      "to the instance. You can manually check if your instance has an IAM role attached by running "
      "`aws sts get-caller-identity` on this instance.\n\n"
      "If you are mounting Ostrel from a non-AWS instance, or are attempting to use token-based "
      "authentication, set the OSTREL_DISK_TOKEN environment variable before mounting.\n\n"
      "For more information about disk authorization, see the documentation: {}\n\nDetailed error: {}",
      DISK_USERS_DOCUMENTATION, detail));
}

// The error's context text becomes the detail.
FileError no_iam_role_error(const aws::CredentialsError& error) {
  return no_iam_role_error(error.context());
}

namespace {

// Parameters by value: the coroutine must not refer to the maker that started it.
asio::awaitable<std::expected<StsIdentity, std::string>> make_sts_identity(
    std::optional<std::string> sts_region, aws::LoaderSettings settings) {
  // Each step's error reaches the caller as text only.
  auto authenticator = co_await StsAuthenticator::create(std::move(sts_region), std::move(settings));
  if (!authenticator) co_return std::unexpected(authenticator.error().text());
  auto identity = co_await (*authenticator)->get_caller_identity();
  if (!identity) co_return std::unexpected(identity.error().text());
  co_return StsIdentity{std::move(*authenticator), std::move(*identity)};
}

}  // namespace

StsIdentityMaker sts_identity_maker(aws::LoaderSettings settings) {
  // The lambda owns its settings, and each call hands the coroutine its own copy, so one maker can
  // make several identities and none of them depends on the maker staying alive.
  return [settings = std::move(settings)](std::optional<std::string> sts_region) {
    return make_sts_identity(std::move(sts_region), settings);
  };
}

asio::awaitable<std::expected<std::shared_ptr<StsAuthenticator>, FileError>> StsAuthenticator::create(
    std::optional<std::string> region, aws::LoaderSettings settings) {
  aws::AwsConfig config = co_await aws::load_aws_config(std::move(region), std::move(settings));
  // Without a region no credentials are requested.
  if (!config.region) {
    co_return std::unexpected(FileError::generic_failure(
        "Unable to determine the correct AWS region for pre-signing STS requests."));
  }
  auto credentials = co_await config.credentials_provider->provide_credentials();
  // A failure to get the first credentials is reported as a missing IAM role, with the provider's
  // context as the detail.
  if (!credentials) co_return std::unexpected(no_iam_role_error(credentials.error()));
  co_return std::make_shared<StsAuthenticator>(std::move(config.credentials_provider), *config.region,
                                               std::move(*credentials), std::move(config.context));
}

StsAuthenticator::StsAuthenticator(std::shared_ptr<aws::CredentialsProvider> provider, std::string region,
                                   aws::Credentials credentials, aws::ProviderContext context)
    : provider_(std::move(provider)),
      region_(std::move(region)),
      cached_credentials_(std::move(credentials)),
      context_(std::move(context)) {}

// Uses resolve_sts_endpoint, so AWS_ENDPOINT_URL_STS and non-commercial partitions apply here; a
// 200 answer with no Arn gives "unknown".
asio::awaitable<std::expected<std::string, FileError>> StsAuthenticator::get_caller_identity() {
  auto endpoint = aws::resolve_sts_endpoint(region_, context_.environment);
  if (!endpoint) co_return std::unexpected(no_iam_role_error(endpoint.error()));
  auto credentials = co_await get_credentials_for_signing();
  if (!credentials) co_return std::unexpected(no_iam_role_error(credentials.error().text()));
  aws::StsClient sts(context_.http, std::move(*endpoint), context_.clock, context_.sts_timeout);
  auto identity = co_await sts.get_caller_identity(*credentials);
  if (!identity) co_return std::unexpected(no_iam_role_error(identity.error()));
  co_return identity->value_or("unknown");
}

asio::awaitable<std::expected<aws::Credentials, FileError>> StsAuthenticator::get_credentials_for_signing() {
  // Copies the cached set, and the lock is released at the end of this statement, so no lock is
  // held while the provider runs.
  aws::Credentials current = *cached_credentials_.lock();
  // Credentials with no expiry are always used as they are. Others are refreshed once their expiry
  // is no later than now plus CREDENTIALS_REFRESH_MARGIN.
  if (!current.expiry || *current.expiry > context_.clock() + CREDENTIALS_REFRESH_MARGIN) co_return current;
  auto fresh = co_await provider_->provide_credentials();
  // A failed refresh is returned as an error, even when the cached set has not yet expired.
  if (!fresh) {
    co_return std::unexpected(
        FileError::generic_failure("Unable to refresh AWS credentials: " + fresh.error().display()));
  }
  *cached_credentials_.lock() = *fresh;
  co_return std::move(*fresh);
}

std::expected<std::string, FileError> StsAuthenticator::sts_endpoint_for_region(std::string_view region) {
  // Other partitions sign for other hosts; a text that is not a host label could aim the URL elsewhere.
  for (std::string_view prefix : {"cn-", "us-iso-", "us-isob-", "us-gov"}) {
    if (region.starts_with(prefix)) {
      return std::unexpected(
          FileError::generic_failure(fmt::format("Unsupported region for STS endpoint: {}", region)));
    }
  }
  if (!aws::is_valid_region(region)) {
    return std::unexpected(
        FileError::generic_failure(fmt::format("Unsupported region for STS endpoint: {}", region)));
  }
  return fmt::format("https://sts.{}.amazonaws.com", region);
}

// Every failure is permanent except getting credentials, which may succeed on a later try.
asio::awaitable<std::expected<std::string, SigningFailure>> StsAuthenticator::sign_get_caller_identity() {
  auto endpoint = sts_endpoint_for_region(region_);
  if (!endpoint) co_return std::unexpected(permanent(std::move(endpoint.error())));
  auto url = aws::Url::parse(*endpoint);
  if (!url) {
    co_return std::unexpected(
        permanent(FileError::generic_failure("Unable to parse STS endpoint: " + url.error())));
  }

  auto credentials = co_await get_credentials_for_signing();
  if (!credentials)
    co_return std::unexpected(SigningFailure{.error = std::move(credentials.error()), .permanent = false});

  // The time is floored to whole seconds for X-Amz-Date. PRESIGNED_URL_VALIDITY must lie within 1
  // s and MAXIMUM_PRESIGN_EXPIRY, or presign fails and the failure is permanent.
  aws::PresignParams params{"GET",
                            url->authority(),
                            url->path,
                            {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}},
                            region_,
                            "sts",
                            std::chrono::floor<std::chrono::seconds>(context_.clock()),
                            PRESIGNED_URL_VALIDITY};
  auto presigned = aws::presign(*credentials, params);
  if (!presigned) {
    co_return std::unexpected(
        permanent(FileError::generic_failure("Unable to build signing params: " + presigned.error())));
  }
  url->query = presigned->query();
  // Returns the whole URL with the signed query, for the caller to pass on.
  co_return url->to_string();
}

}  // namespace ostrel_client::auth::iam
