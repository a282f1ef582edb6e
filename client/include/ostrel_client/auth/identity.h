#pragma once
// How a mount-server exchange obtains its cloud identity proof: a signer hands out a presigned
// GetCallerIdentity URL that the mount server executes to learn who the caller is. The URL is a secret
// until it expires: never log it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ostrel_client/err.h"

namespace ostrel_client::auth {

// Why no URL could be made. `permanent` when no later attempt can succeed (an unsupported region, a URL or
// request that cannot be built or signed), so the exchange gives up at once instead of retrying for ever;
// false when a later attempt may (fresh credentials could not be fetched).
struct SigningFailure {
  err::FileError error;
  bool permanent = false;
};

class IdentitySigner {
 public:
  virtual ~IdentitySigner() = default;
  // A presigned GetCallerIdentity URL, made fresh for every mount-server exchange.
  virtual boost::asio::awaitable<std::expected<std::string, SigningFailure>> sign_get_caller_identity() = 0;
  // The AWS region the URL is signed for; the mount server is told it alongside the URL.
  virtual std::string get_region() const = 0;
};

// What an authentication client without a token starts from: its signer, and the caller identity (an ARN,
// or "unknown") that a start-up identity call found, which authentication-failure texts name.
struct StsIdentity {
  std::shared_ptr<IdentitySigner> signer;
  std::string caller_identity;
};

// Makes the signer for the configured STS region (none: the AWS configuration's own) and runs the start-up
// identity call. A failure text ends the making of the authentication client.
using StsIdentityMaker = std::function<boost::asio::awaitable<std::expected<StsIdentity, std::string>>(
    std::optional<std::string> sts_region)>;

}  // namespace ostrel_client::auth
