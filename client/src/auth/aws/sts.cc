/*
 * Talks to the AWS Security Token Service. resolve_sts_endpoint picks the URL and signing region,
 * taking them from AWS_ENDPOINT_URL_STS when set and from the region's partition domain otherwise.
 * StsClient sends requests to that endpoint: it presigns GetCallerIdentity and AssumeRole with the
 * caller's credentials through presign, and posts AssumeRoleWithWebIdentity as an unsigned form.
 * Answers are read with xml_element_text, a plain text search for the first element of a name that
 * decodes five predefined XML entities. credentials_of turns an answer into Credentials, and call
 * maps non-200 statuses to service errors.
 */
#include "ostrel_client/auth/aws/sts.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "ostrel_client/auth/aws/sigv4.h"

namespace ostrel_client::auth::aws {

namespace {

constexpr std::string_view API_VERSION = "2011-06-15";

// Maps a region to its partition's domain by prefix: "cn-north-1" gives amazonaws.com.cn,
// "us-isob-east-1" gives sc2s.sgov.gov, and any other region, even an unknown one, gives
// amazonaws.com.
std::string partition_domain(std::string_view region) {
  if (region.starts_with("cn-")) return "amazonaws.com.cn";
  if (region.starts_with("us-isob-")) return "sc2s.sgov.gov";
  if (region.starts_with("us-iso-")) return "c2s.ic.gov";
  return "amazonaws.com";
}

bool is_loopback_literal(const std::string& host) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

constexpr std::size_t kLongestEntity = 4;  // "quot", "apos"

// Replaces &amp;, &lt;, &gt;, &quot; and &apos;. Any other '&', numeric references such as &#38;
// included, is copied as written, and the text after it is read normally.
std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    // No entity name is longer than four letters: looking further for the ';' made a run of '&' in a
    // large answer take time quadratic in its length.
    const auto length = text.substr(i + 1, kLongestEntity + 1).find(';');
    // With no ';' in the window the entity is empty, so it matches nothing and the '&' is kept.
    const std::string_view entity = length == std::string_view::npos ? "" : text.substr(i + 1, length);
    char decoded = 0;
    if (entity == "amp")
      decoded = '&';
    else if (entity == "lt")
      decoded = '<';
    else if (entity == "gt")
      decoded = '>';
    else if (entity == "quot")
      decoded = '"';
    else if (entity == "apos")
      decoded = '\'';
    if (decoded == 0) {
      out.push_back('&');
      continue;
    }
    out.push_back(decoded);
    // Skips the name and its ';': for "&quot;x" length is 4, i moves by 5 onto the ';', and the
    // loop's ++i lands on 'x'.
    i += length + 1;
  }
  return out;
}

// Requires all four elements; an empty element still counts as present. The session token is
// always set in the result, since an answer without one is rejected.
std::expected<Credentials, std::string> credentials_of(const std::string& body, std::string_view action) {
  const auto access_key = xml_element_text(body, "AccessKeyId");
  const auto secret_key = xml_element_text(body, "SecretAccessKey");
  const auto token = xml_element_text(body, "SessionToken");
  const auto expiration = xml_element_text(body, "Expiration");
  if (!access_key || !secret_key || !token || !expiration) {
    return std::unexpected(fmt::format("{} answer lacks its credentials", action));
  }
  // An expiration that does not parse rejects the whole answer rather than yielding credentials
  // with no expiry.
  const auto expiry = parse_timestamp(*expiration);
  if (!expiry) return std::unexpected(fmt::format("{} answer has an invalid expiration time", action));
  return Credentials{*access_key, *secret_key, *token, *expiry};
}

}  // namespace

// Without a region, signing uses us-east-1 and the host is the global sts.amazonaws.com. With one,
// the host is sts.<region>.<partition domain>, e.g. "eu-west-1" gives sts.eu-west-1.amazonaws.com.
// The region is checked before the override, so an invalid region fails even when
// AWS_ENDPOINT_URL_STS is set.
std::expected<StsEndpoint, std::string> resolve_sts_endpoint(const std::optional<std::string>& region,
                                                             const Environment& environment) {
  if (region && !is_valid_region(*region))
    return std::unexpected("Unsupported region for STS endpoint: " + *region);
  const std::string signing_region = region.value_or("us-east-1");
  if (const auto override_url = environment.get("AWS_ENDPOINT_URL_STS")) {
    auto url = Url::parse(*override_url);
    if (!url) return std::unexpected(fmt::format("invalid AWS_ENDPOINT_URL_STS: {}", url.error()));
    // Signed requests and credentials cross this connection: plain http only where it never leaves the host.
    if (url->scheme != "https" && !is_loopback_literal(url->host)) {
      return std::unexpected("AWS_ENDPOINT_URL_STS must use https unless it names a loopback address");
    }
    // Any query in the override is dropped, so only the query each request sets is sent.
    url->query.clear();
    return StsEndpoint{std::move(*url), signing_region};
  }
  const std::string host = region ? fmt::format("sts.{}.{}", *region, partition_domain(*region))
                                  : std::string("sts.amazonaws.com");
  return StsEndpoint{*Url::parse("https://" + host), signing_region};
}

// Finds the first "<name>" written exactly so, then the first "</name>" after it, and returns the
// decoded text between them. An element with attributes, or a self-closing one, is not found. With
// nested elements of the same name, the inner close ends the match, e.g. "<A><A>x</A></A>" gives
// "<A>x".
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return decode_entities(xml.substr(start + open.size(), end - start - open.size()));
}

StsClient::StsClient(std::shared_ptr<HttpClient> http, StsEndpoint endpoint, Clock clock,
                     std::chrono::milliseconds timeout)
    : http_(std::move(http)), endpoint_(std::move(endpoint)), clock_(std::move(clock)), timeout_(timeout) {}

// Any HTTP status other than 200 is an error. When the answer has a Code, the text comes from Code
// and Message, with "no message" if Message is missing; otherwise the status alone is reported.
boost::asio::awaitable<std::expected<std::string, std::string>> StsClient::call(HttpRequest request) {
  // Named: `HttpOptions` is an aggregate with a member that has a non-trivial destructor, which GCC 12
  // destroys twice when it is initialised in a full-expression that awaits.
  HttpOptions options{.timeout = timeout_};
  auto response = co_await http_->send(std::move(request), std::move(options));
  if (!response) co_return std::unexpected("dispatch failure: " + response.error());
  if (response->status != 200) {
    const auto code = xml_element_text(response->body, "Code");
    const auto message = xml_element_text(response->body, "Message");
    if (code) {
      co_return std::unexpected(fmt::format("service error: {}: {}", *code, message.value_or("no message")));
    }
    co_return std::unexpected(fmt::format("service error: HTTP status {}", response->status));
  }
  co_return std::move(response->body);
}

boost::asio::awaitable<std::expected<std::string, std::string>> StsClient::call_signed(
    const Credentials& credentials, std::vector<std::pair<std::string, std::string>> parameters) {
  // Floored to whole seconds, as the signed timestamp carries no fraction.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_());
  // The signed host is the endpoint URL's authority and the path is its path; the presigned URL
  // stays valid for 900 s.
  auto presigned =
      presign(credentials, {"GET", endpoint_.url.authority(), endpoint_.url.path, std::move(parameters),
                            endpoint_.signing_region, "sts", now, std::chrono::seconds(900)});
  if (!presigned) co_return std::unexpected("signing failure: " + presigned.error());
  Url url = endpoint_.url;
  // The presigned query replaces the URL's query, carrying the parameters, the X-Amz-* fields and
  // the signature.
  url.query = presigned->query();
  // No headers and no body: everything the signature covers is in the query.
  HttpRequest request{"GET", std::move(url), {}, {}};
  auto body = co_await call(std::move(request));
  co_return body;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> StsClient::get_caller_identity(
    const Credentials& credentials) {
  // Built outside the co_await: GCC 12 does not compile a braced list in a full-expression that awaits.
  std::vector<std::pair<std::string, std::string>> parameters{{"Action", "GetCallerIdentity"},
                                                              {"Version", std::string(API_VERSION)}};
  auto body = co_await call_signed(credentials, std::move(parameters));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A 200 answer without an Arn element yields an empty optional, not an error.
  co_return xml_element_text(*body, "Arn");
}

boost::asio::awaitable<std::expected<Credentials, std::string>> StsClient::assume_role(
    const Credentials& source, const std::string& role_arn, const std::string& session_name) {
  std::vector<std::pair<std::string, std::string>> parameters{{"Action", "AssumeRole"},
                                                              {"RoleArn", role_arn},
                                                              {"RoleSessionName", session_name},
                                                              {"Version", std::string(API_VERSION)}};
  auto body = co_await call_signed(source, std::move(parameters));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return credentials_of(*body, "AssumeRole");
}

boost::asio::awaitable<std::expected<Credentials, std::string>> StsClient::assume_role_with_web_identity(
    const std::string& role_arn, const std::string& session_name, const std::string& web_identity_token) {
  // Sent as an unsigned form body. Each caller value is percent-encoded, '/' included, so an '&'
  // or '=' in a value cannot split the form.
  const std::string form = fmt::format(
      "Action=AssumeRoleWithWebIdentity&RoleArn={}&RoleSessionName={}&Version={}&"
      "WebIdentityToken={}",
      uri_encode(role_arn), uri_encode(session_name), API_VERSION, uri_encode(web_identity_token));
  HttpRequest request{"POST", endpoint_.url, {}, form};
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto body = co_await call(std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return credentials_of(*body, "AssumeRoleWithWebIdentity");
}

}  // namespace ostrel_client::auth::aws
