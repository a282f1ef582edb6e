/*
 * Implements the credential providers and the chain that tries them in order: environment
 * variables, shared profiles with role chaining, web identity tokens, the container endpoint and
 * the instance metadata service. Each provider returns credentials or a CredentialsError. A
 * NotLoaded error means "nothing here", and the chain then moves to the next provider; any other
 * kind stops the chain. The providers share a ProviderContext holding the environment, one
 * HttpClient, the clock, the region and per-service timeouts. Container and instance answers go
 * through parse_credentials_json, and role-based profiles and web identity go through an StsClient
 * built from the context's region.
 */
#include "ostrel_client/auth/aws/providers.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ostrel_client::auth::aws {

namespace asio = boost::asio;

namespace {

constexpr std::string_view DEFAULT_IMDS_ENDPOINT = "http://169.254.169.254";
constexpr std::string_view CONTAINER_RELATIVE_HOST = "http://169.254.170.2";

// Reads the whole file in binary mode; only a failure to open is reported.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("could not open {}", path));
  std::ostringstream contents;
  contents << file.rdbuf();
  return std::move(contents).str();
}

// Removes leading and trailing spaces, tabs and line breaks; text made only of these becomes
// empty.
std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Uses the context clock in milliseconds since the epoch; a clock 1.5 s past the epoch gives
// "ostrel-1500".
std::string default_session_name(const Clock& clock) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch()).count();
  return fmt::format("ostrel-{}", millis);
}

// A failure to resolve the STS endpoint becomes an invalid_configuration error, which stops the
// chain.
std::expected<StsClient, CredentialsError> sts_client(const ProviderContext& context) {
  auto endpoint = resolve_sts_endpoint(context.region, context.environment);
  if (!endpoint) return std::unexpected(CredentialsError::invalid_configuration(std::move(endpoint.error())));
  return StsClient(context.http, std::move(*endpoint), context.clock, context.sts_timeout);
}

asio::awaitable<CredentialsResult> web_identity(const ProviderContext& context, const std::string& token_file,
                                                const std::string& role_arn,
                                                const std::string& session_name) {
  // A token file that cannot be read is a provider_error, not NotLoaded, because the configuration
  // pointed at it.
  auto token = read_file(token_file);
  if (!token) {
    co_return std::unexpected(CredentialsError::provider_error("could not read the web identity token")
                                  .caused_by(std::move(token.error())));
  }
  auto sts = sts_client(context);
  if (!sts) co_return std::unexpected(std::move(sts.error()));
  auto credentials =
      co_await sts->assume_role_with_web_identity(role_arn, session_name, trim(std::move(*token)));
  if (!credentials) {
    co_return std::unexpected(CredentialsError::provider_error("AssumeRoleWithWebIdentity failed")
                                  .caused_by(std::move(credentials.error())));
  }
  co_return std::move(*credentials);
}

// Both keys are required and the session token is optional; static keys carry no expiry.
std::optional<Credentials> static_keys(const Profile& profile) {
  auto access_key = profile.get("aws_access_key_id");
  auto secret_key = profile.get("aws_secret_access_key");
  if (!access_key || !secret_key) return std::nullopt;
  return Credentials{std::move(*access_key), std::move(*secret_key), profile.get("aws_session_token"),
                     std::nullopt};
}

CredentialsError unsupported(const Profile& profile, std::string_view source) {
  return CredentialsError::invalid_configuration(fmt::format(
      "profile '{}' gets its credentials from {}, which this client does not support", profile.name, source));
}

// Resolves one profile of a role chain; `visited` holds the profiles already on the chain.
asio::awaitable<CredentialsResult> resolve_profile(const ProviderContext& context, const SharedConfig& config,
                                                   const std::string& name,
                                                   std::vector<std::string> visited) {
  const Profile* profile = config.profiles.get(name);
  if (profile == nullptr) {
    co_return std::unexpected(CredentialsError::invalid_configuration(
        fmt::format("source profile '{}' was not found in the shared config or credentials files", name)));
  }
  // Only the first call starts with an empty visited list; that decides below whether a profile
  // without credentials is NotLoaded or a configuration error.
  const bool top_level = visited.empty();
  visited.push_back(name);

  // role_arn is checked first, so a profile that has both role_arn and static keys but no
  // source_profile fails instead of using its keys.
  if (const auto role_arn = profile->get("role_arn")) {
    const std::string session_name =
        profile->get("role_session_name").value_or(default_session_name(context.clock));
    if (profile->get("credential_source"))
      co_return std::unexpected(unsupported(*profile, "credential_source"));
    if (const auto source = profile->get("source_profile")) {
      std::optional<Credentials> base;
      // A profile that names itself as its source uses its own static keys as the base, skipping
      // the cycle check, which would otherwise reject it.
      if (*source == name) {
        // A profile may hold the keys that assume its own role.
        base = static_keys(*profile);
        if (!base) {
          co_return std::unexpected(CredentialsError::invalid_configuration(
              fmt::format("profile '{}' names itself as source_profile but has no static keys", name)));
        }
      } else {
        if (std::ranges::find(visited, *source) != visited.end()) {
          co_return std::unexpected(CredentialsError::invalid_configuration(
              fmt::format("profile '{}' has a source_profile cycle through '{}'", name, *source)));
        }
        auto source_credentials = co_await resolve_profile(context, config, *source, visited);
        if (!source_credentials) co_return std::unexpected(std::move(source_credentials.error()));
        base = std::move(*source_credentials);
      }
      auto sts = sts_client(context);
      if (!sts) co_return std::unexpected(std::move(sts.error()));
      // The base credentials, whether static or assumed further down the chain, sign the
      // AssumeRole call for this profile's role.
      auto assumed = co_await sts->assume_role(*base, *role_arn, session_name);
      if (!assumed) {
        co_return std::unexpected(
            CredentialsError::provider_error(fmt::format("AssumeRole for profile '{}' failed", name))
                .caused_by(std::move(assumed.error())));
      }
      co_return std::move(*assumed);
    }
    if (const auto token_file = profile->get("web_identity_token_file")) {
      auto credentials = co_await web_identity(context, *token_file, *role_arn, session_name);
      co_return credentials;
    }
    co_return std::unexpected(CredentialsError::invalid_configuration(fmt::format(
        "profile '{}' has role_arn but neither source_profile nor web_identity_token_file", name)));
  }
  // SSO and credential_process profiles are refused as configuration errors, so the chain stops
  // there instead of trying later providers.
  if (profile->get("sso_session") || profile->get("sso_start_url")) {
    co_return std::unexpected(unsupported(*profile, "SSO (sso_session / sso_start_url)"));
  }
  if (profile->get("credential_process"))
    co_return std::unexpected(unsupported(*profile, "credential_process"));
  if (auto keys = static_keys(*profile)) co_return std::move(*keys);
  // A selected profile without credentials is NotLoaded so the chain can go on, while a source
  // profile without credentials breaks a chain the user asked for.
  if (top_level) {
    co_return std::unexpected(
        CredentialsError::not_loaded(fmt::format("profile '{}' has no credentials", name)));
  }
  co_return std::unexpected(
      CredentialsError::invalid_configuration(fmt::format("source profile '{}' has no credentials", name)));
}

// Allows any loopback address in either family, the two listed IPv4 agent addresses and the one
// IPv6 agent address. An IPv4-mapped IPv6 address is checked as the IPv4 address it carries.
bool container_address(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    // The container agents' link-local addresses (task role, pod identity).
    return v4 == asio::ip::make_address_v4("169.254.170.2") ||
           v4 == asio::ip::make_address_v4("169.254.170.23");
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return container_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6 == asio::ip::make_address_v6("fd00:ec2::23");
}

}  // namespace

std::expected<Credentials, std::string> parse_credentials_json(std::string_view body) {
  // With exceptions off, a parse failure yields a discarded value, which is not an object and so
  // fails the next check.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::unexpected("the answer is not a JSON object");
  // A key that is missing or holds a non-string counts as absent.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // A missing Code is accepted; a Code present with any value other than "Success" fails.
  if (const auto code = text("Code"); code && *code != "Success") {
    return std::unexpected(fmt::format("the answer's Code is {}", *code));
  }
  auto access_key = text("AccessKeyId");
  auto secret_key = text("SecretAccessKey");
  if (!access_key || !secret_key) return std::unexpected("the answer lacks AccessKeyId or SecretAccessKey");
  Credentials credentials{std::move(*access_key), std::move(*secret_key), text("Token"), std::nullopt};
  // A missing Expiration leaves expiry empty, while one that does not parse fails the whole
  // answer.
  if (const auto expiration = text("Expiration")) {
    credentials.expiry = parse_timestamp(*expiration);
    if (!credentials.expiry) return std::unexpected("the answer's Expiration is not a valid time");
  }
  return credentials;
}

asio::awaitable<CredentialsResult> EnvironmentProvider::provide_credentials() {
  auto access_key = environment_.get("AWS_ACCESS_KEY_ID");
  // A missing key variable is NotLoaded, so the chain goes on; a present but empty value is used
  // as it stands.
  if (!access_key) co_return std::unexpected(CredentialsError::not_loaded("AWS_ACCESS_KEY_ID is not set"));
  auto secret_key = environment_.get("AWS_SECRET_ACCESS_KEY");
  if (!secret_key)
    co_return std::unexpected(CredentialsError::not_loaded("AWS_SECRET_ACCESS_KEY is not set"));
  co_return Credentials{std::move(*access_key), std::move(*secret_key), environment_.get("AWS_SESSION_TOKEN"),
                        std::nullopt};
}

asio::awaitable<CredentialsResult> ProfileProvider::provide_credentials() {
  auto config = load_shared_config(context_.environment);
  if (!config) co_return std::unexpected(std::move(config.error()));
  // The files loaded but have no section for the profile being selected.
  if (config->selected() == nullptr) {
    const std::string message = fmt::format(
        "profile '{}' was not found in the shared config or credentials files", config->profile_name);
    // A missing default profile just means the files are not in use; a profile asked for by name must exist.
    co_return std::unexpected(config->profile_name_explicit ? CredentialsError::invalid_configuration(message)
                                                            : CredentialsError::not_loaded(message));
  }
  auto credentials = co_await resolve_profile(context_, *config, config->profile_name, {});
  co_return credentials;
}

asio::awaitable<CredentialsResult> WebIdentityProvider::provide_credentials() {
  const auto token_file = context_.environment.get("AWS_WEB_IDENTITY_TOKEN_FILE");
  const auto role_arn = context_.environment.get("AWS_ROLE_ARN");
  // Both variables must be set; the session name falls back to the clock-based default.
  if (!token_file)
    co_return std::unexpected(CredentialsError::not_loaded("AWS_WEB_IDENTITY_TOKEN_FILE is not set"));
  if (!role_arn) co_return std::unexpected(CredentialsError::not_loaded("AWS_ROLE_ARN is not set"));
  const std::string session_name =
      context_.environment.get("AWS_ROLE_SESSION_NAME").value_or(default_session_name(context_.clock));
  auto credentials = co_await web_identity(context_, *token_file, *role_arn, session_name);
  co_return credentials;
}

asio::awaitable<CredentialsResult> ContainerProvider::provide_credentials() {
  std::string url_text;
  // The relative URI takes precedence over the full URI and is appended to a fixed host.
  if (const auto relative = context_.environment.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url_text = std::string(CONTAINER_RELATIVE_HOST) + *relative;
  } else if (const auto full = context_.environment.get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url_text = *full;
  } else {
    co_return std::unexpected(CredentialsError::not_loaded(
        "neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set"));
  }
  auto url = Url::parse(url_text);
  if (!url) {
    co_return std::unexpected(
        CredentialsError::invalid_configuration("invalid container credentials URL").caused_by(url.error()));
  }

  std::optional<std::string> token;
  // A token file takes precedence over the token variable; the file's contents are trimmed, while
  // the variable is used as it stands.
  if (const auto token_file = context_.environment.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto contents = read_file(*token_file);
    if (!contents) {
      co_return std::unexpected(
          CredentialsError::provider_error("could not read the container authorization token")
              .caused_by(std::move(contents.error())));
    }
    token = trim(std::move(*contents));
  } else {
    token = context_.environment.get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // The token becomes a header value, so a line break in it is refused.
  if (token && token->find_first_of("\r\n") != std::string::npos) {
    co_return std::unexpected(
        CredentialsError::invalid_configuration("the container authorization token contains a line break"));
  }

  HttpRequest request{"GET", *url, {}, {}};
  if (token) request.headers.emplace_back("Authorization", *token);
  HttpOptions options{.timeout = context_.container_timeout};
  // Credentials cross this connection: unencrypted only where it cannot leave the host or its task.
  if (url->scheme == "http") options.allow_address = container_address;
  auto response = co_await context_.http->send(std::move(request), std::move(options));
  if (!response) {
    co_return std::unexpected(CredentialsError::provider_error("could not fetch container credentials")
                                  .caused_by(std::move(response.error())));
  }
  // Only status 200 counts as an answer; any other status is a provider_error and stops the chain.
  if (response->status != 200) {
    co_return std::unexpected(CredentialsError::provider_error(
        fmt::format("the container credentials endpoint answered HTTP status {}", response->status)));
  }
  auto credentials = parse_credentials_json(response->body);
  if (!credentials) {
    co_return std::unexpected(CredentialsError::provider_error("invalid container credentials")
                                  .caused_by(std::move(credentials.error())));
  }
  co_return std::move(*credentials);
}

// Case and surrounding whitespace are ignored, so " TRUE\n" disables the service, while "1" or
// "yes" do not.
bool ImdsClient::disabled() const {
  auto value = context_.environment.get("AWS_EC2_METADATA_DISABLED");
  if (!value) return false;
  for (char& c : *value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return trim(*value) == "true";
}

asio::awaitable<std::expected<std::string, ImdsClient::Failure>> ImdsClient::get(std::string path) {
  std::string base = context_.environment.get("AWS_EC2_METADATA_SERVICE_ENDPOINT")
                         .value_or(std::string(DEFAULT_IMDS_ENDPOINT));
  while (base.ends_with('/')) base.pop_back();
  auto token_url = Url::parse(base + "/latest/api/token");
  auto url = Url::parse(base + path);
  if (!token_url || !url) {
    co_return std::unexpected(Failure{"invalid AWS_EC2_METADATA_SERVICE_ENDPOINT"});
  }
  // Each of the two requests below gets the full timeout on its own.
  const HttpOptions options{.timeout = context_.imds_timeout};

  HttpRequest token_request{"PUT", std::move(*token_url), {}, {}};
  // The token is requested first with a PUT, and its body is sent back as the token header on the
  // GET.
  token_request.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = co_await context_.http->send(std::move(token_request), options);
  // Transport failures are marked unreachable, while HTTP status failures keep the status;
  // ImdsProvider tells the two apart.
  if (!token) co_return std::unexpected(Failure{.message = std::move(token.error()), .unreachable = true});
  if (token->status != 200) {
    co_return std::unexpected(
        Failure{.message = fmt::format("the metadata token request answered HTTP status {}", token->status),
                .unreachable = false,
                .status = token->status});
  }

  HttpRequest request{"GET", std::move(*url), {}, {}};
  // The token body is sent as received, without trimming.
  request.headers.emplace_back("X-aws-ec2-metadata-token", token->body);
  auto response = co_await context_.http->send(std::move(request), options);
  if (!response) co_return std::unexpected(Failure{.message = std::move(response.error()), .unreachable = true});
  if (response->status != 200) {
    co_return std::unexpected(Failure{.message = fmt::format("{} answered HTTP status {}", path, response->status),
                                      .unreachable = false,
                                      .status = response->status});
  }
  co_return std::move(response->body);
}

asio::awaitable<CredentialsResult> ImdsProvider::provide_credentials() {
  if (imds_.disabled()) {
    co_return std::unexpected(CredentialsError::not_loaded("the instance metadata service is disabled"));
  }
  constexpr std::string_view ROLES = "/latest/meta-data/iam/security-credentials/";
  auto roles = co_await imds_.get(std::string(ROLES));
  if (!roles) {
    // An unreachable service is NotLoaded, so hosts without instance metadata fall through; a 404
    // on the role list means no role. Any other failure stops the chain.
    if (roles.error().unreachable) {
      co_return std::unexpected(CredentialsError::not_loaded("the instance metadata service is unreachable")
                                    .caused_by(std::move(roles.error().message)));
    }
    if (roles.error().status == 404) {
      co_return std::unexpected(CredentialsError::not_loaded("the instance has no IAM role attached"));
    }
    co_return std::unexpected(CredentialsError::provider_error("could not list the instance's IAM roles")
                                  .caused_by(std::move(roles.error().message)));
  }
  // Only the first line of the role list is used, trimmed.
  const std::string role = trim(roles->substr(0, roles->find('\n')));
  if (role.empty())
    co_return std::unexpected(CredentialsError::not_loaded("the instance has no IAM role attached"));
  // The role name is appended to the request path, so characters that would change the URL's
  // meaning are refused.
  if (role.find_first_of("/?#%") != std::string::npos) {
    co_return std::unexpected(
        CredentialsError::provider_error("the instance metadata service named an invalid role"));
  }
  // Any failure on this second request is a provider_error, even when the service is unreachable,
  // since the role list just answered.
  auto body = co_await imds_.get(std::string(ROLES) + role);
  if (!body) {
    co_return std::unexpected(
        CredentialsError::provider_error("could not fetch the instance's role credentials")
            .caused_by(std::move(body.error().message)));
  }
  auto credentials = parse_credentials_json(*body);
  if (!credentials) {
    co_return std::unexpected(CredentialsError::provider_error("invalid instance role credentials")
                                  .caused_by(std::move(credentials.error())));
  }
  co_return std::move(*credentials);
}

asio::awaitable<CredentialsResult> ChainProvider::provide_credentials() {
  std::vector<std::string> not_loaded;
  // Providers are tried in order and the first success is returned at once.
  for (const Link& link : links_) {
    auto credentials = co_await link.provider->provide_credentials();
    if (credentials) co_return credentials;
    // Any error other than NotLoaded ends the chain, with the provider's name added as a cause.
    if (credentials.error().kind != CredentialsError::Kind::NotLoaded) {
      co_return std::unexpected(std::move(CredentialsError(std::move(credentials.error())))
                                    .caused_by(fmt::format("while trying the {} provider", link.name)));
    }
    // NotLoaded reasons are collected as "name: full text". With two such reasons the final
    // message reads "no AWS credentials found (environment: ...; profile: ...)", and with no links
    // it reads "no AWS credentials found ()".
    not_loaded.push_back(fmt::format("{}: {}", link.name, credentials.error().context()));
  }
  std::string reasons;
  for (const auto& reason : not_loaded) reasons += (reasons.empty() ? "" : "; ") + reason;
  co_return std::unexpected(
      CredentialsError::not_loaded(fmt::format("no AWS credentials found ({})", reasons)));
}

// Builds the chain in a fixed order: environment, profile, web identity, container, instance
// metadata. Each provider is built from the same context.
std::shared_ptr<CredentialsProvider> default_credentials_chain(const ProviderContext& context) {
  return std::make_shared<ChainProvider>(std::vector<ChainProvider::Link>{
      {"environment", std::make_shared<EnvironmentProvider>(context.environment)},
      {"profile", std::make_shared<ProfileProvider>(context)},
      {"web identity", std::make_shared<WebIdentityProvider>(context)},
      {"container", std::make_shared<ContainerProvider>(context)},
      {"instance metadata", std::make_shared<ImdsProvider>(context)},
  });
}

}  // namespace ostrel_client::auth::aws
