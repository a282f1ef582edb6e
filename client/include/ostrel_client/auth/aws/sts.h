#pragma once
// The STS calls the AWS layer executes itself: the start-up GetCallerIdentity, and AssumeRole /
// AssumeRoleWithWebIdentity for the credential chain. Signed calls go out as presigned GET requests, so
// one signing form serves everything; the web identity token travels in a POST body, never in a URL.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ostrel_client/auth/aws/config.h"
#include "ostrel_client/auth/aws/credentials.h"
#include "ostrel_client/auth/aws/http.h"

namespace ostrel_client::auth::aws {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where executed STS calls go. AWS_ENDPOINT_URL_STS overrides the regional endpoint (https, or http to a
// loopback address only); without a region the global endpoint is used, signed for us-east-1.
struct StsEndpoint {
  Url url;
  std::string signing_region;
};
std::expected<StsEndpoint, std::string> resolve_sts_endpoint(const std::optional<std::string>& region,
                                                             const Environment& environment);

// The text of an element of an STS answer ("<Name>text</Name>"), entities decoded; none when absent.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name);

class StsClient {
 public:
  StsClient(std::shared_ptr<HttpClient> http, StsEndpoint endpoint, Clock clock,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The caller's ARN, or none when the answer names none. Errors are context texts.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_caller_identity(
      const Credentials& credentials);
  boost::asio::awaitable<std::expected<Credentials, std::string>> assume_role(
      const Credentials& source, const std::string& role_arn, const std::string& session_name);
  boost::asio::awaitable<std::expected<Credentials, std::string>> assume_role_with_web_identity(
      const std::string& role_arn, const std::string& session_name, const std::string& web_identity_token);

 private:
  boost::asio::awaitable<std::expected<std::string, std::string>> call_signed(
      const Credentials& credentials, std::vector<std::pair<std::string, std::string>> parameters);
  boost::asio::awaitable<std::expected<std::string, std::string>> call(HttpRequest request);

  std::shared_ptr<HttpClient> http_;
  StsEndpoint endpoint_;
  Clock clock_;
  std::chrono::milliseconds timeout_;
};

}  // namespace ostrel_client::auth::aws
