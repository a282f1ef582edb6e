/*
 * Parses an environment text of dot-separated parts into stage, provider, region and cell, keeping
 * the original text.
 */
#include "sollan_common/environment.h"

#include <vector>

#include <fmt/format.h>

namespace sollan_common::environment {

std::expected<std::shared_ptr<const Environment>, std::string> Environment::parse(std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    // Each dot ends a part, so empty parts are kept: "a..b" gives three parts with an empty middle
    // one.
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::shared_ptr<const Environment> environment;
  // Three parts get the provider "aws"; for example, "prod.west.c1" has stage prod, region west
  // and cell c1. Any count other than three or four is an error.
  if (parts.size() == 3) {
    environment.reset(new Environment(parts[0], "aws", parts[1], parts[2], std::string(text)));
  } else if (parts.size() == 4) {
    environment.reset(new Environment(parts[0], parts[1], parts[2], parts[3], std::string(text)));
  } else {
    return std::unexpected(fmt::format(
        "Invalid environment format '{}'. Expected format: [stage].[provider.]region.cell", text));
  }
  return environment;
}

}  // namespace sollan_common::environment
