/*
 * Table test of encode_client_version. In these cases, text such as "v1.2.3-beta.4" becomes
 * major*10000 + minor*100 + patch, minor or patch values above 99 are clamped with a warning, and
 * the total saturates at the 32-bit maximum. Each case checks the number and the exact warnings
 * logged under the version target.
 */
#include "sollan_common/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sollan_common/log.h"

namespace sollan_common::version {
namespace {

TEST(EncodeClientVersion, Table) {
  const struct {
    std::string text;
    std::uint32_t expected;
    std::vector<std::string> warnings;
  } cases[] = {
      {"0.8.0", 800, {}},
      {"v1.2.3-beta.4", 10203, {}},
      {"1.99.99", 19999, {}},
      {"1.150", 19900, {"Version minor field 150 exceeds maximum of 99, clamping to 99"}},
      {"1.100.5", 19905, {"Version minor field 100 exceeds maximum of 99, clamping to 99"}},
      {"1.2.300", 10299, {"Version patch field 300 exceeds maximum of 99, clamping to 99"}},
      {"0.100.100",
       9999,
       {"Version minor field 100 exceeds maximum of 99, clamping to 99",
        "Version patch field 100 exceeds maximum of 99, clamping to 99"}},
      {"2", 20000, {}},
      {"", 0, {}},
      {"abc", 0, {}},
      {"1.2.3.4", 10203, {}},
      {"v1.v2", 10200, {}},
      {"+1.+2.+3", 10203, {}},
      {"1.x.3", 10003, {}},
      {"vv1.2", 200, {}},         // only one "v" is removed
      {"1..3", 10003, {}},        // an empty part is 0
      {"-1.2.3", 0, {}},          // only the text before the first "-" counts
      {"4294967296.1", 100, {}},  // a major too large for 32 bits reads as 0
      {"429496.72.95", 4294967295, {}},
      {"429497.0.0", 4294967295, {}},  // saturates
  };
  // For example, "1.2.300" clamps the patch to 99, giving 1*10000 + 2*100 + 99 = 10299.
  // "429497.0.0" would be 4294970000, above 4294967295, so it saturates.
  for (const auto& c : cases) {
    log::LogCapture capture;
    EXPECT_EQ(encode_client_version(c.text), c.expected) << c.text;
    EXPECT_EQ(capture.messages("sollan_common::version"), c.warnings) << c.text;
    // Every line the function logs is a warning.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.level, log::Level::Warn);
  }
}

}  // namespace
}  // namespace sollan_common::version
