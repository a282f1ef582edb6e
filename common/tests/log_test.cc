/*
 * Checks how log directives pick a level per target, how the stderr settings are chosen, and what
 * a LogCapture keeps. Filter::parse turns a comma-separated directive string into levels that
 * level_for resolves per target. LogCapture installs such a filter while it lives and records the
 * lines that pass it. Panic carries its formatted text.
 */
#include "sollan_common/log.h"

#include <gtest/gtest.h>

#include "sollan_common/panic.h"

namespace sollan_common::log {
namespace {

// The cases cover these rules. An empty string means Error everywhere. A bare level applies to
// every target, in any letter case. `target=level` overrides it for that target and the targets
// under it. A target with no level means Trace. A directive with an unknown level is dropped, the
// later of two bare levels wins, and a target that no directive names is Off.
TEST(LogFilter, ParsesDirectives) {
  const struct {
    std::string directives;
    std::string target;
    Level expected;
  } cases[] = {
      {"", "any", Level::Error},
      {"warn", "ostrel_client::transaction", Level::Warn},
      {"WARN", "x", Level::Warn},
      {"warn,ostrel_client::transaction=debug", "ostrel_client::transaction", Level::Debug},
      {"warn,ostrel_client::transaction=debug", "ostrel_client::cache", Level::Warn},
      {"ostrel_client=info", "sollan_common::types", Level::Off},
      {"ostrel_client=info,ostrel_client::cache=trace", "ostrel_client::cache::engine", Level::Trace},
      {"ostrel_client", "ostrel_client::vfs", Level::Trace},
      {"debug,x=bogus", "x", Level::Debug},
      {"off", "x", Level::Off},
      {"info,warn", "x", Level::Warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).level_for(c.target), c.expected) << c.directives << " / " << c.target;
  }
  // max_level is the most verbose level that any directive allows, here Trace from `a=trace`.
  EXPECT_EQ(Filter::parse("warn,a=trace").max_level(), Level::Trace);
}

TEST(LogFilter, EnvironmentWinsOverTheCodeLevel) {
  // A level given as the second argument replaces the first. Colour follows the third argument
  // ("always", "never") when it is given, and the fourth otherwise.
  auto config = resolve_stderr_config("error", "debug", std::nullopt, false);
  EXPECT_EQ(config.filter.level_for("x"), Level::Debug);
  EXPECT_FALSE(config.colour);
  config = resolve_stderr_config("error", std::nullopt, "always", false);
  EXPECT_EQ(config.filter.level_for("x"), Level::Error);
  EXPECT_TRUE(config.colour);
  EXPECT_TRUE(resolve_stderr_config("warn", std::nullopt, std::nullopt, true).colour);
  EXPECT_FALSE(resolve_stderr_config("warn", std::nullopt, "never", true).colour);
}

TEST(LogCapture, KeepsLinesThatPassItsFilter) {
  LogCapture capture("warn,sollan_common::types=trace");
  OSTREL_LOG_TRACE("sollan_common::types", "kept {}", 1);
  OSTREL_LOG_INFO("ostrel_client::vfs", "dropped");
  OSTREL_LOG_ERROR("ostrel_client::vfs", "kept {}", "too");
  EXPECT_EQ(capture.lines(), (std::vector<LogCapture::Line>{
                                 {Level::Trace, "sollan_common::types", "kept 1"},
                                 {Level::Error, "ostrel_client::vfs", "kept too"},
                             }));
  EXPECT_EQ(capture.messages("ostrel_client"), std::vector<std::string>{"kept too"});
}

TEST(LogCapture, DisabledLinesFormatNothing) {
  LogCapture capture("error");
  int evaluated = 0;
  auto expensive = [&] { return ++evaluated; };
  // The arguments are evaluated only for an enabled line, so a Debug line under an Error filter
  // never calls `expensive`.
  OSTREL_LOG_DEBUG("x", "{}", expensive());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LogCapture, NothingIsWrittenWithoutALogger) {
  { LogCapture capture; }
  // Once the capture is gone no logger is installed, and even an Error line is not enabled.
  EXPECT_FALSE(enabled(Level::Error, "x"));
}

TEST(Panic, CarriesTheExactText) {
  try {
    panic("start must be less than end: {} > {}", 5, 3);
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "start must be less than end: 5 > 3");
  }
  EXPECT_THROW(panic(std::string("x")), Panic);
}

}  // namespace
}  // namespace sollan_common::log
