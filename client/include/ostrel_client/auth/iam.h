#pragma once
// The cloud identity proof of a client without a token: `StsAuthenticator` presigns an STS
// GetCallerIdentity request with the machine's AWS credentials, and the mount server executes the URL to
// learn who the caller is. No secret is sent; the URL itself is one until it expires (900 s) and is never
// logged.
//
// State: the cached credentials, replaced whenever a signing finds them expired or within 30 s of expiry.
// The lock over them is held only to copy or replace them, never across a fetch, so concurrent signings
// that both find them stale both fetch and the later replacement wins.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_client/auth/aws/credentials.h"
#include "ostrel_client/auth/aws/loader.h"
#include "ostrel_client/auth/aws/providers.h"
#include "ostrel_client/auth/identity.h"
#include "ostrel_client/err.h"
#include "sollan_common/sync/blocking.h"

namespace ostrel_client::auth::iam {

// How long a presigned URL stays valid.
inline constexpr std::chrono::seconds PRESIGNED_URL_VALIDITY{900};
// Credentials closer than this to their expiry are fetched anew before signing.
inline constexpr std::chrono::seconds CREDENTIALS_REFRESH_MARGIN{30};

class StsAuthenticator final : public IdentitySigner {
 public:
  // Loads the AWS configuration (the region given here wins over the region chain) and fetches
  // credentials once.
  static boost::asio::awaitable<std::expected<std::shared_ptr<StsAuthenticator>, err::FileError>> create(
      std::optional<std::string> region, aws::LoaderSettings settings = {});

  // What `create` assembles; tests build one around their own provider and clock.
  StsAuthenticator(std::shared_ptr<aws::CredentialsProvider> provider, std::string region,
                   aws::Credentials credentials, aws::ProviderContext context);

  // The start-up GetCallerIdentity call, executed: the caller's ARN, or "unknown" when the answer names
  // none; a failure is the no-IAM-role error around the call's error.
  boost::asio::awaitable<std::expected<std::string, err::FileError>> get_caller_identity();

  boost::asio::awaitable<std::expected<std::string, SigningFailure>> sign_get_caller_identity() override;

  // The cached credentials while they stay valid for more than the refresh margin, else fresh ones.
  boost::asio::awaitable<std::expected<aws::Credentials, err::FileError>> get_credentials_for_signing();

  // The regional endpoint of the public partition; regions of other partitions, and texts that are not a
  // host label, have none.
  static std::expected<std::string, err::FileError> sts_endpoint_for_region(std::string_view region);

  std::string get_region() const override { return region_; }

 private:
  std::shared_ptr<aws::CredentialsProvider> provider_;
  std::string region_;
  sollan_common::sync::Mutex<aws::Credentials> cached_credentials_;
  // Environment, HTTP client, clock and time-outs for the executed call.
  aws::ProviderContext context_;
};

// The maker the authentication client uses without a token: the authenticator for the given STS region
// and the caller identity of its start-up call; a failure is the text of that step's FileError.
StsIdentityMaker sts_identity_maker(aws::LoaderSettings settings = {});

// The GenericFailure that tells the user the machine has no usable IAM identity, with `detail` (the
// error and its causes) at the end.
err::FileError no_iam_role_error(std::string_view detail);
err::FileError no_iam_role_error(const aws::CredentialsError& error);

}  // namespace ostrel_client::auth::iam
