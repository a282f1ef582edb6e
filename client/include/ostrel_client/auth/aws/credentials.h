#pragma once
// AWS credentials as the providers hand them out, and the error a provider reports. The secret key and the
// session token never appear in a debug form: only their lengths do.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_client::auth::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // None: the credentials never expire.
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Credentials { access_key_id: "AKID", secret_access_key: <redacted 40 bytes>, session_token: None, expiry:
// None }
void debug_fmt(std::string& out, const Credentials& credentials);

// Why a provider gave no credentials. `NotLoaded` means the provider is not set up on this machine, so a
// chain goes on to the next one; any other kind stops the chain, because a source was configured and
// failed.
struct CredentialsError {
  enum class Kind { NotLoaded, InvalidConfiguration, ProviderError };

  Kind kind;
  std::string message;
  // The errors that led to this one, outermost first.
  std::vector<std::string> causes;

  static CredentialsError not_loaded(std::string message) {
    return {Kind::NotLoaded, std::move(message), {}};
  }
  static CredentialsError invalid_configuration(std::string message) {
    return {Kind::InvalidConfiguration, std::move(message), {}};
  }
  static CredentialsError provider_error(std::string message) {
    return {Kind::ProviderError, std::move(message), {}};
  }
  CredentialsError&& caused_by(std::string cause) && {
    causes.push_back(std::move(cause));
    return std::move(*this);
  }

  // The display text: the message alone.
  const std::string& display() const { return message; }
  // The message followed by its causes: "message: cause: cause".
  std::string context() const;
};

}  // namespace ostrel_client::auth::aws

namespace ostrel_client::auth::aws {

// Reads the RFC 3339 time stamps of credential responses ("2015-08-30T12:36:00Z", with optional fractional
// seconds and a numeric offset). A time beyond what the clock holds (after 2262) reads as the clock's
// latest time, one before it as its earliest.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

}  // namespace ostrel_client::auth::aws
