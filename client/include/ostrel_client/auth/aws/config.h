#pragma once
// Where the AWS layer reads its settings: the environment (through a seam, so tests never touch the
// process's variables), the shared config and credentials files with their profiles, and the rule that
// makes a region text safe to put into a host name.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_client/auth/aws/credentials.h"

namespace ostrel_client::auth::aws {

// Read-only view of environment variables. An empty value counts as unset, as the usual SDKs treat it.
class Environment {
 public:
  // The process's variables, read when asked.
  static Environment process();
  // A fixed set of variables, for tests.
  static Environment from_map(std::map<std::string, std::string> variables);

  std::optional<std::string> get(std::string_view name) const;

 private:
  // Null: the process environment.
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> variables_;
};

struct Profile {
  std::string name;
  std::map<std::string, std::string, std::less<>> properties;

  std::optional<std::string> get(std::string_view key) const;
};

// The profiles of the config file and the credentials file merged: a property of the credentials file
// wins over the same property of the config file.
class ProfileSet {
 public:
  // Parses the two files' texts; `*_name` name them in error texts.
  static std::expected<ProfileSet, CredentialsError> parse(std::string_view config_text,
                                                           std::string_view config_name,
                                                           std::string_view credentials_text,
                                                           std::string_view credentials_name);

  const Profile* get(std::string_view name) const;

 private:
  std::map<std::string, Profile, std::less<>> profiles_;
};

// The profile files and the chosen profile name, as the environment points to them.
struct SharedConfig {
  // AWS_PROFILE, else "default".
  std::string profile_name;
  bool profile_name_explicit = false;
  ProfileSet profiles;

  const Profile* selected() const { return profiles.get(profile_name); }
};

// Reads AWS_CONFIG_FILE (else ~/.aws/config) and AWS_SHARED_CREDENTIALS_FILE (else ~/.aws/credentials);
// a missing file is an empty one, an unreadable or malformed one an error.
std::expected<SharedConfig, CredentialsError> load_shared_config(const Environment& environment);

// A region may only be a DNS label ([a-z0-9], inner '-', at most 63 characters): it becomes part of the
// STS host name, and anything else could send a signed request to another host.
bool is_valid_region(std::string_view region);

}  // namespace ostrel_client::auth::aws
