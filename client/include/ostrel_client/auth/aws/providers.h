#pragma once
// The credential providers and the default chain, in the order the usual SDKs try them: environment
// variables, the shared profile files, web identity, container credentials, the instance metadata service
// (v2). A provider that is not set up here answers `NotLoaded` and the chain goes on; one that is set up
// and fails stops the chain with its error. Providers hold no state between calls: caching is the user's.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_client/auth/aws/config.h"
#include "ostrel_client/auth/aws/credentials.h"
#include "ostrel_client/auth/aws/http.h"
#include "ostrel_client/auth/aws/sts.h"

namespace ostrel_client::auth::aws {

// What every provider may need; the time-outs are a seam so tests fail over in milliseconds.
struct ProviderContext {
  Environment environment;
  std::shared_ptr<HttpClient> http;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // The region for the chain's STS calls; none means the global endpoint.
  std::optional<std::string> region;
  // Short, so that a machine outside the cloud falls through the metadata service quickly.
  std::chrono::milliseconds imds_timeout{std::chrono::seconds(1)};
  std::chrono::milliseconds container_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds sts_timeout{std::chrono::seconds(10)};
};

using CredentialsResult = std::expected<Credentials, CredentialsError>;

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual boost::asio::awaitable<CredentialsResult> provide_credentials() = 0;
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and the optional AWS_SESSION_TOKEN.
class EnvironmentProvider final : public CredentialsProvider {
 public:
  explicit EnvironmentProvider(Environment environment) : environment_(std::move(environment)) {}
  boost::asio::awaitable<CredentialsResult> provide_credentials() override;

 private:
  Environment environment_;
};

// The profile AWS_PROFILE names (else "default") in the shared files: static keys, a role assumed from a
// source profile, or a web identity role. Sources this layer lacks (SSO, credential_process,
// credential_source) fail with an error naming them.
class ProfileProvider final : public CredentialsProvider {
 public:
  explicit ProfileProvider(ProviderContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<CredentialsResult> provide_credentials() override;

 private:
  ProviderContext context_;
};

// AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME): AssumeRoleWithWebIdentity.
class WebIdentityProvider final : public CredentialsProvider {
 public:
  explicit WebIdentityProvider(ProviderContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<CredentialsResult> provide_credentials() override;

 private:
  ProviderContext context_;
};

// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE).
// Plain http is used only towards loopback and the container agents' link-local addresses.
class ContainerProvider final : public CredentialsProvider {
 public:
  explicit ContainerProvider(ProviderContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<CredentialsResult> provide_credentials() override;

 private:
  ProviderContext context_;
};

// The instance metadata service, version 2 (session token first). AWS_EC2_METADATA_DISABLED turns it off,
// AWS_EC2_METADATA_SERVICE_ENDPOINT moves it.
class ImdsClient {
 public:
  explicit ImdsClient(ProviderContext context) : context_(std::move(context)) {}
  bool disabled() const;
  // The body of a metadata path; an error text otherwise, with `unreachable` set when the service never
  // answered (time-out, refused connection) rather than answering with an error.
  struct Failure {
    std::string message;
    bool unreachable = false;
    unsigned status = 0;
  };
  boost::asio::awaitable<std::expected<std::string, Failure>> get(std::string path);

 private:
  ProviderContext context_;
};

class ImdsProvider final : public CredentialsProvider {
 public:
  explicit ImdsProvider(ProviderContext context) : imds_(std::move(context)) {}
  boost::asio::awaitable<CredentialsResult> provide_credentials() override;

 private:
  ImdsClient imds_;
};

// Tries its providers in order: the first credentials win; a provider that is not set up passes to the
// next; any other failure ends the search.
class ChainProvider final : public CredentialsProvider {
 public:
  struct Link {
    std::string name;
    std::shared_ptr<CredentialsProvider> provider;
  };
  explicit ChainProvider(std::vector<Link> links) : links_(std::move(links)) {}
  boost::asio::awaitable<CredentialsResult> provide_credentials() override;

 private:
  std::vector<Link> links_;
};

std::shared_ptr<CredentialsProvider> default_credentials_chain(const ProviderContext& context);

// Container and instance-metadata answers: AccessKeyId, SecretAccessKey, Token, Expiration (and Code).
std::expected<Credentials, std::string> parse_credentials_json(std::string_view body);

}  // namespace ostrel_client::auth::aws
