/*
 * Reads the shared AWS config and credentials files into one set of named profiles and picks the
 * profile to use. load_shared_config resolves both paths from an Environment, expanding a leading
 * "~" with HOME, and reads each file, treating a missing one as empty. ProfileSet::parse then runs
 * the line parser over the config text and then the credentials text into the same map.
 * Environment reads either the real process environment or a fixed map, and both it and
 * Profile::get treat an empty value as absent.
 */
#include "ostrel_client/auth/aws/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel_client::auth::aws {

namespace {

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse like LF ones; an
// all-blank line becomes empty.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

enum class FileKind { Config, Credentials };

// The profile a section header names, or none when the file's rules make the section one to skip.
std::optional<std::string> profile_of_section(std::string_view header, FileKind kind) {
  // In the credentials file every header names a profile as written, so "[prod]" there and
  // "[profile prod]" in the config file land in the same entry.
  if (kind == FileKind::Credentials) return std::string(header);
  if (header == "default") return std::string(header);
  if (header.starts_with("profile ") || header.starts_with("profile\t")) {
    // Eight is the length of "profile " (or "profile\t"); "[profile ]" leaves an empty name and
    // the section is skipped.
    const std::string_view name = trim(header.substr(8));
    if (!name.empty()) return std::string(name);
  }
  // The config file names profiles "profile NAME"; a bare "[NAME]" there is not a profile.
  return std::nullopt;
}

// Fills `profiles` in place: a repeated section, or one named in both files, reopens the same
// entry, and a later value for a key replaces the earlier one.
std::expected<void, CredentialsError> parse_file(std::string_view text, std::string_view file_name,
                                                 FileKind kind,
                                                 std::map<std::string, Profile, std::less<>>& profiles) {
  Profile* current = nullptr;
  bool in_section = false;
  std::size_t line_number = 0;
  std::size_t position = 0;
  // The `<=` also visits the text after the last newline; a trailing newline or empty text yields
  // one empty line, which is skipped.
  while (position <= text.size()) {
    const auto end = std::min(text.find('\n', position), text.size());
    const std::string_view raw = text.substr(position, end - position);
    position = end + 1;
    ++line_number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      const std::string_view rest = close == std::string_view::npos ? "" : trim(line.substr(close + 1));
      // Only a comment may follow the closing bracket: "[a] # x" is accepted, but "[a] x" and "[a"
      // fail the whole parse.
      if (close == std::string_view::npos || !(rest.empty() || rest.front() == '#' || rest.front() == ';')) {
        return std::unexpected(CredentialsError::invalid_configuration(
            fmt::format("could not parse profile file {}: line {} is not a valid section header", file_name,
                        line_number)));
      }
      // Set even for a skipped section, so its properties are read as valid but dropped because
      // `current` is null.
      in_section = true;
      const auto name = profile_of_section(trim(line.substr(1, close - 1)), kind);
      if (!name) {
        current = nullptr;
        continue;
      }
      // Keeps a pointer into the std::map, whose elements stay put as later profiles are inserted.
      current = &profiles[*name];
      current->name = *name;
      continue;
    }
    // Indented lines continue the property above (nested settings of other tools): none of ours.
    if (raw.front() == ' ' || raw.front() == '\t') continue;
    const auto equals = line.find('=');
    // A property before any header, or a line without '=', fails the parse; indented lines were
    // skipped just above, so they never reach this check.
    if (equals == std::string_view::npos || !in_section) {
      return std::unexpected(CredentialsError::invalid_configuration(fmt::format(
          "could not parse profile file {}: line {} is neither a section header nor a property inside one",
          file_name, line_number)));
    }
    // Key and value are trimmed separately: "region = us-east-1 " stores "region" -> "us-east-1".
    if (current != nullptr) {
      current->properties[std::string(trim(line.substr(0, equals)))] =
          std::string(trim(line.substr(equals + 1)));
    }
  }
  return {};
}

std::expected<std::string, CredentialsError> read_optional_file(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // Checked before `error`, since a missing path also sets it; a missing file reads as empty text
  // and so adds no profiles.
  if (status.type() == std::filesystem::file_type::not_found) return std::string();
  const auto failure = [&](std::string_view reason) {
    return std::unexpected(CredentialsError::invalid_configuration(
        fmt::format("could not read profile file {}: {}", path, reason)));
  };
  if (error) return failure(error.message());
  if (std::filesystem::is_directory(status)) return failure("it is a directory");
  std::ifstream file(path, std::ios::binary);
  // The open failure is reported with errno's text, such as a permission denial.
  if (!file) return failure(std::strerror(errno));
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return failure("read error");
  return std::move(contents).str();
}

// Only "~" or a "~/" prefix expands; "~user/x" stays as is, and an unset or empty HOME leaves the
// tilde.
std::string expand_home(std::string path, const Environment& environment) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = environment.get("HOME")) path.replace(0, 1, *home);
  }
  return path;
}

}  // namespace

// A default Environment has no map, so get falls through to getenv.
Environment Environment::process() {
  return Environment();
}

// Copies into a shared const map with a transparent comparator, letting get look up a string_view
// without building a string.
Environment Environment::from_map(std::map<std::string, std::string> variables) {
  Environment environment;
  environment.variables_ = std::make_shared<const std::map<std::string, std::string, std::less<>>>(
      variables.begin(), variables.end());
  return environment;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  if (variables_ == nullptr) {
    const char* value = std::getenv(std::string(name).c_str());
    // An empty variable counts as unset, as in the map branch below.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  }
  const auto found = variables_->find(name);
  if (found == variables_->end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Profile::get(std::string_view key) const {
  const auto found = properties.find(key);
  if (found == properties.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::expected<ProfileSet, CredentialsError> ProfileSet::parse(std::string_view config_text,
                                                              std::string_view config_name,
                                                              std::string_view credentials_text,
                                                              std::string_view credentials_name) {
  ProfileSet set;
  if (auto parsed = parse_file(config_text, config_name, FileKind::Config, set.profiles_); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  // The credentials file is parsed second, so its values override config values for the same
  // profile and key.
  if (auto parsed = parse_file(credentials_text, credentials_name, FileKind::Credentials, set.profiles_);
      !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return set;
}

const Profile* ProfileSet::get(std::string_view name) const {
  const auto found = profiles_.find(name);
  return found == profiles_.end() ? nullptr : &found->second;
}

std::expected<SharedConfig, CredentialsError> load_shared_config(const Environment& environment) {
  const std::string config_path =
      expand_home(environment.get("AWS_CONFIG_FILE").value_or("~/.aws/config"), environment);
  const std::string credentials_path =
      expand_home(environment.get("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"), environment);
  auto config_text = read_optional_file(config_path);
  if (!config_text) return std::unexpected(std::move(config_text.error()));
  auto credentials_text = read_optional_file(credentials_path);
  if (!credentials_text) return std::unexpected(std::move(credentials_text.error()));
  auto profiles = ProfileSet::parse(*config_text, config_path, *credentials_text, credentials_path);
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  SharedConfig config;
  // An empty AWS_PROFILE reads as unset: the name falls back to "default" and the explicit flag
  // stays false.
  const auto profile = environment.get("AWS_PROFILE");
  config.profile_name = profile.value_or("default");
  config.profile_name_explicit = profile.has_value();
  config.profiles = std::move(*profiles);
  return config;
}

// Accepts 1 to 63 lowercase letters, digits and hyphens that begin and end with a letter or digit:
// "us-east-1" passes, "US" and "-us" fail.
bool is_valid_region(std::string_view region) {
  if (region.empty() || region.size() > 63) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(region.front()) || !alnum(region.back())) return false;
  for (char c : region) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace ostrel_client::auth::aws
