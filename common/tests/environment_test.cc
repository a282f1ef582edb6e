/*
 * Tests Environment::parse, which splits a dotted string into stage, provider, region and cell.
 * When only three parts are given it fills the provider with "aws". Any other part count is
 * rejected with a fixed message. A successful result is a shared pointer to a const Environment
 * that keeps the original text.
 */
#include "sollan_common/environment.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace sollan_common::environment {
namespace {

TEST(Environment, ParsesThreeOrFourParts) {
  const struct {
    std::string text;
    std::array<std::string, 4> expected;  // stage, provider, region, cell
  } cases[] = {
      {"local.local.local.local", {"local", "local", "local", "local"}},
      {"prod.us-west-2.c1", {"prod", "aws", "us-west-2", "c1"}},
      {".b.c", {"", "aws", "b", "c"}},
      {"s.p.r.c", {"s", "p", "r", "c"}},
      {"...", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // parse returns a result that tests true on success and carries error() otherwise.
    // Dereferencing it twice reaches the Environment through its shared pointer.
    const auto environment = Environment::parse(c.text);
    EXPECT_TRUE(environment) << environment.error();
    if (!environment) continue;
    const Environment& e = **environment;
    EXPECT_EQ((std::array<std::string, 4>{e.stage(), e.provider(), e.region(), e.cell()}), c.expected);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(Environment, RejectsOtherPartCounts) {
  // Empty segments count as parts, so "a..b.c.d" has five parts and fails like "a.b.c.d.e", while
  // "..." is accepted with four empty parts.
  for (const std::string text : {"a.b", "a.b.c.d.e", "", "abc", "a..b.c.d"}) {
    SCOPED_TRACE("'" + text + "'");
    const auto environment = Environment::parse(text);
    EXPECT_FALSE(environment);
    if (environment) continue;
    EXPECT_EQ(environment.error(),
              "Invalid environment format '" + text + "'. Expected format: [stage].[provider.]region.cell");
  }
}

TEST(Environment, IsSharedNotCopied) {
  const auto environment = Environment::parse("s.r.c");
  ASSERT_TRUE(environment);
  const std::shared_ptr<const Environment> holder = *environment;
  EXPECT_EQ(holder.get(), environment->get());
  // A use count of 2 shows that holder shares ownership with the parse result rather than holding
  // a copy.
  EXPECT_EQ(holder.use_count(), 2);
}

}  // namespace
}  // namespace sollan_common::environment
