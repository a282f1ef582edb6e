/*
 * Checks the debug-form renderer. debug() turns strings, chrono durations, floats, optionals,
 * containers, pairs and user types into text, and StructWriter and TupleWriter build named forms.
 * utf8_lossy replaces bad UTF-8, and dbg lets a value go straight into fmt. A user type joins in
 * by declaring a debug_fmt overload that appends to an output string, as Point does; composites
 * such as vector<Point> then render their elements through that overload.
 */
#include "sollan_common/debug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace sollan_common::debug {
namespace {

struct Point {
  int x;
  int y;
};
// debug_fmt appends to `out` rather than returning a string. Each field call chains and finish()
// closes the form, so Point{1, -2} becomes "Point { x: 1, y: -2 }".
void debug_fmt(std::string& out, const Point& p) { StructWriter(out, "Point").field("x", p.x).field("y", p.y).finish(); }

TEST(DebugForm, QuotesAndEscapesStrings) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"ab", R"("ab")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1b", R"("\u{1b}")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"'", R"("'")"},
      {"\xE2\x80\x8B", R"("\u{200b}")"},
  };
  // Streaming c.input into the failure message shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(debug(c.input), c.expected) << c.input;
}

TEST(DebugForm, ReplacesInvalidUtf8) {
  EXPECT_EQ(utf8_lossy(std::string_view("f\xff")), "f\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(std::string_view("\xE2\x82")), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  // Each byte of this rejected two-byte form gets its own replacement, unlike the truncated
  // sequence above, which gets a single one.
  EXPECT_EQ(utf8_lossy(std::string_view("\xC0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Three replacements, one per input byte.
  EXPECT_EQ(utf8_lossy(std::string_view("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DebugForm, RendersCompositeValues) {
  EXPECT_EQ(debug(std::optional<int>()), "None");
  EXPECT_EQ(debug(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(debug(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug(std::vector<int>{}), "[]");
  EXPECT_EQ(debug(std::set<int>{2, 1}), "{1, 2}");
  EXPECT_EQ(debug(std::unordered_set<std::string>{"a"}), R"({"a"})");
  EXPECT_EQ(debug(std::set<int>{}), "{}");
  EXPECT_EQ(debug(std::map<int, bool>{{1, true}}), "{1: true}");
  EXPECT_EQ(debug(std::pair<int, std::string>(1, "a")), R"((1, "a"))");
  EXPECT_EQ(debug(Point{1, -2}), "Point { x: 1, y: -2 }");
  EXPECT_EQ(debug(std::vector<Point>{{1, 2}}), "[Point { x: 1, y: 2 }]");
  EXPECT_EQ(debug(true), "true");
  std::string out;
  // With no fields, finish() writes only the name, without braces.
  StructWriter(out, "Empty").finish();
  EXPECT_EQ(out, "Empty");
  out.clear();
  TupleWriter(out, "Some").field(std::string("x")).finish();
  EXPECT_EQ(out, R"(Some("x"))");
  out.clear();
  // finish_non_exhaustive adds ".." after the fields. The next case shows it still adds braces
  // when there are no fields.
  StructWriter(out, "Partial").field("x", 1).finish_non_exhaustive();
  EXPECT_EQ(out, "Partial { x: 1, .. }");
  out.clear();
  StructWriter(out, "Opaque").finish_non_exhaustive();
  EXPECT_EQ(out, "Opaque { .. }");
}

TEST(DebugForm, RendersDurationsCompactly) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds input;
    std::string expected;
  } cases[] = {
      {0ns, "0ns"},        {7ns, "7ns"},          {150us, "150\xC2\xB5s"}, {1500ns, "1.5\xC2\xB5s"},
      {200ms, "200ms"},    {1s, "1s"},            {1500ms, "1.5s"},       {300s, "300s"},
      {1001ms, "1.001s"},  {20ms + 5us, "20.005ms"},
  };
  // Each expected text uses the largest unit not above the value and shows the remainder as a
  // decimal fraction without trailing zeros. For example, 1001ms is 1 s plus 1 ms, which gives
  // "1.001s".
  for (const auto& c : cases) EXPECT_EQ(debug(c.input), c.expected);
}

TEST(DebugForm, RendersFloatsWithAFraction) {
  // Whole values keep ".0" so they read as floats, and very large ones switch to exponent form.
  EXPECT_EQ(debug(2.0), "2.0");
  EXPECT_EQ(debug(0.1), "0.1");
  EXPECT_EQ(debug(1.5e300), "1.5e+300");
}

TEST(DebugForm, FormatsLazilyThroughFmt) {
  // dbg wraps the value so fmt::format renders it exactly as debug() would.
  EXPECT_EQ(fmt::format("p={}", dbg(Point{3, 4})), "p=Point { x: 3, y: 4 }");
}

}  // namespace
}  // namespace sollan_common::debug
