// The shared config and credentials files (`ProfileSet::parse`), as a user or a tool may have written them.
//
// Input: the config file's text, a 0xff byte, the credentials file's text.
// Properties: files that read together also read alone; a property of a credentials-file profile wins over
// the config file's; a profile's properties are the ones its lines name.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ostrel_client/auth/aws/config.h"

namespace {

using namespace ostrel_client::auth::aws;
using ostrel_fuzz::check;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Section names and keys as the lines of a file spell them; the reader decides which are real.
void names_in(std::string_view text, std::vector<std::string>& sections, std::vector<std::string>& keys) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[') && line.ends_with(']')) {
      sections.emplace_back(trimmed(line.substr(1, line.size() - 2)));
    } else if (const auto equals = line.find('='); equals != std::string_view::npos) {
      keys.emplace_back(trimmed(line.substr(0, equals)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::log_everything_nowhere();
  ostrel_fuzz::Input input(data, size);
  const std::string_view config = input.field();
  const std::string_view credentials = input.rest_text();

  const auto both = ProfileSet::parse(config, "config", credentials, "credentials");
  if (!both) {
    check(!both.error().message.empty(), "a failure without a text");
    return 0;
  }
  const auto config_alone = ProfileSet::parse(config, "config", "", "credentials");
  const auto credentials_alone = ProfileSet::parse("", "config", credentials, "credentials");
  check(config_alone.has_value() && credentials_alone.has_value(), "the files read together but not alone");

  std::vector<std::string> sections;
  std::vector<std::string> keys;
  names_in(credentials, sections, keys);
  for (const auto& section : sections) {
    const Profile* alone = credentials_alone->get(section);
    if (alone == nullptr) continue;
    const Profile* merged = both->get(section);
    check(merged != nullptr, "a credentials profile is lost in the merge");
    for (const auto& key : keys) {
      const auto value = alone->get(key);
      if (value) check(merged->get(key) == value, "the config file's value wins over the credentials file's");
    }
  }
  return 0;
}
