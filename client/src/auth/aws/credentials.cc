#include "ostrel_client/auth/aws/credentials.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "sollan_common/debug.h"

namespace ostrel_client::auth::aws {

namespace {

std::string redacted(std::size_t length) { return fmt::format("<redacted {} bytes>", length); }

}  // namespace

void debug_fmt(std::string& out, const Credentials& credentials) {
  namespace debug = sollan_common::debug;
  std::string token = credentials.session_token ? "Some(" + redacted(credentials.session_token->size()) + ")"
                                                : std::string("None");
  std::string expiry = "None";
  if (credentials.expiry) {
    expiry = fmt::format("Some({:%Y-%m-%dT%H:%M:%SZ})",
                         std::chrono::floor<std::chrono::seconds>(*credentials.expiry));
  }
  debug::StructWriter(out, "Credentials")
      .field("access_key_id", credentials.access_key_id)
      .raw_field("secret_access_key", redacted(credentials.secret_access_key.size()))
      .raw_field("session_token", token)
      .raw_field("expiry", expiry)
      .finish();
}

std::string CredentialsError::context() const {
  std::string text = message;
  for (const std::string& cause : causes) {
    text.append(": ");
    text.append(cause);
  }
  return text;
}

}  // namespace ostrel_client::auth::aws
