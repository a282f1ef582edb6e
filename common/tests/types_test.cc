/*
 * Table tests of the common value types. They cover FileSystemId and MountName parsing, with the
 * exact lines each failure logs under the types target, and FileSystemId's display form and round
 * trip. They also cover FileOffset page alignment, the debug and display text of each type, and
 * hashing and ordering of keys. Each table case gets its own LogCapture, so one case's lines never
 * reach the next case's check.
 */
#include "sollan_common/types.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace sollan_common::types {
namespace {

using debug::debug;

// The log target whose messages every parse case compares.
constexpr std::string_view kTarget = "sollan_common::types";

TEST(FileSystemId, ParsesPrefixedHexadecimal) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> expected;
    std::string log_line;  // empty: nothing logged
  } cases[] = {
      {"dsk-ff", 255, ""},
      {"fs-FF", 255, ""},
      {"dsk-+ff", 255, ""},
      {"dsk-00000000000000ff", 255, ""},
      {"dsk-00000000000000001", 1, ""},  // seventeen digits, value fits
      {"dsk-ffffffffffffffff", UINT64_MAX, ""},
      {"dsk-", std::nullopt, "failed to parse FileSystemId (dsk-): cannot parse integer from empty string"},
      {"fs-", std::nullopt, "failed to parse FileSystemId (fs-): cannot parse integer from empty string"},
      {"dsk-+", std::nullopt, "failed to parse FileSystemId (dsk-+): invalid digit found in string"},
      {"dsk--", std::nullopt, "failed to parse FileSystemId (dsk--): invalid digit found in string"},
      {"dsk--1", std::nullopt, "failed to parse FileSystemId (dsk--1): invalid digit found in string"},
      {"dsk-++1", std::nullopt, "failed to parse FileSystemId (dsk-++1): invalid digit found in string"},
      {"fs-12g4", std::nullopt, "failed to parse FileSystemId (fs-12g4): invalid digit found in string"},
      {"dsk-10000000000000000", std::nullopt,
       "failed to parse FileSystemId (dsk-10000000000000000): number too large to fit in target type"},
      // Scanning from the left decides between an overflow and an invalid digit.
      {"dsk-10000000000000000z", std::nullopt,
       "failed to parse FileSystemId (dsk-10000000000000000z): number too large to fit in target type"},
      {"dsk-z10000000000000000", std::nullopt,
       "failed to parse FileSystemId (dsk-z10000000000000000): invalid digit found in string"},
      {"DSK-1", std::nullopt, "failed to parse FileSystemId (DSK-1): missing dsk- or fs- prefix"},
      {"disk-1", std::nullopt, "failed to parse FileSystemId (disk-1): missing dsk- or fs- prefix"},
      {"", std::nullopt, "failed to parse FileSystemId (): missing dsk- or fs- prefix"},
  };
  // In these cases, only a lowercase dsk- or fs- prefix is accepted, followed by hex digits of
  // either case and at most one leading '+'. Leading zeros beyond sixteen digits are fine while
  // the value fits in 64 bits.
  for (const auto& c : cases) {
    log::LogCapture capture;
    const auto id = FileSystemId::parse(c.text);
    // Only the parsed value is compared, and a failed parse maps to nullopt.
    EXPECT_EQ(id ? std::optional(id->value) : std::nullopt, c.expected) << c.text;
    const std::vector<std::string> expected_lines =
        c.log_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log_line};
    EXPECT_EQ(capture.messages(kTarget), expected_lines) << c.text;
  }
}

TEST(FileSystemId, DisplayFormRoundTrips) {
  // The display form pads to sixteen lowercase hex digits after dsk-: 26 is 1a, so
  // "dsk-000000000000001a".
  EXPECT_EQ(fmt::format("{}", FileSystemId{26}), "dsk-000000000000001a");
  EXPECT_EQ(fmt::format("{}", FileSystemId{0}), "dsk-0000000000000000");
  EXPECT_EQ(fmt::format("{}", FileSystemId{UINT64_MAX}), "dsk-ffffffffffffffff");
  for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{26}, UINT64_MAX}) {
    // Parsing the display form gives back the same id at 0, 26 and the maximum.
    EXPECT_EQ(FileSystemId::parse(fmt::format("{}", FileSystemId{value})), FileSystemId{value});
  }
  // The debug form shows the value in decimal, unlike the hex display form.
  EXPECT_EQ(debug(FileSystemId{26}), "FileSystemId(26)");
}

TEST(MountName, ParsesDiskIdsAndQualifiedNames) {
  // "a/" plus 998 characters is 1000 characters, which is accepted. One more character gives 1001,
  // which is rejected with the length line.
  const std::string exactly_1000 = "a/" + std::string(998, 'x');
  const std::string too_long = "a/" + std::string(999, 'x');
  const auto format_failure = [](std::string_view text) {
    return fmt::format("Invalid qualified mount name format: {}. Expected format: <account_id>/<disk_name>",
                       text);
  };
  const auto missing_prefix = [](std::string_view text) {
    return fmt::format("failed to parse FileSystemId ({}): missing dsk- or fs- prefix", text);
  };
  const struct {
    std::string text;
    std::string expected_debug;  // empty: none
    std::vector<std::string> log_lines;
  } cases[] = {
      {"dsk-1a", "FileSystemId(FileSystemId(26))", {}},
      {"a/b", "QualifiedName(\"a/b\")", {missing_prefix("a/b")}},
      {"dsk-zz/x",
       "QualifiedName(\"dsk-zz/x\")",
       {"failed to parse FileSystemId (dsk-zz/x): invalid digit found in string"}},
      {"a/b/c", "", {missing_prefix("a/b/c"), format_failure("a/b/c")}},
      {"/b", "", {missing_prefix("/b"), format_failure("/b")}},
      {"a/", "", {missing_prefix("a/"), format_failure("a/")}},
      {"ab", "", {missing_prefix("ab"), format_failure("ab")}},
      {"/", "", {missing_prefix("/"), format_failure("/")}},
      {"", "", {missing_prefix(""), format_failure("")}},
      {"DSK-1", "", {missing_prefix("DSK-1"), format_failure("DSK-1")}},
      {"disk-1", "", {missing_prefix("disk-1"), format_failure("disk-1")}},
      {exactly_1000, fmt::format("QualifiedName(\"{}\")", exactly_1000), {missing_prefix(exactly_1000)}},
      {too_long,
       "",
       {missing_prefix(too_long), "Disk name is too long, length 1001 exceeds 1000 characters"}},
  };
  // Each text is first tried as a FileSystemId, so any text that is not an id logs the
  // missing-prefix or digit line, even when it then parses as a qualified name. In these cases, a
  // qualified name needs exactly one slash with text on both sides.
  for (const auto& c : cases) {
    log::LogCapture capture;
    const auto name = MountName::parse(c.text);
    // A failed parse maps to an empty string, which matches the cases whose expected_debug is
    // empty.
    EXPECT_EQ(name ? debug(*name) : std::string(), c.expected_debug) << c.text;
    EXPECT_EQ(capture.messages(kTarget), c.log_lines) << c.text;
  }
  const auto qualified = MountName::parse("acct/disk");
  ASSERT_TRUE(qualified);
  // The parsed value holds a variant, and QualifiedName::text() returns the whole name, slash
  // included.
  EXPECT_EQ(std::get<MountName::QualifiedName>(qualified->value()).text(), "acct/disk");
}

TEST(FileOffset, AlignsDownToThePage) {
  const struct {
    std::uint64_t offset;
    std::uint64_t page_size;
    std::uint64_t expected;
  } cases[] = {
      {0, 32768, 0},
      {32767, 32768, 0},
      {32768, 32768, 32768},
      {65537, 32768, 65536},
      {UINT64_MAX, 32768, UINT64_MAX - 32767},
      {7, 1, 7},
      {10, 3, 9},
  };
  // Alignment rounds down to a multiple of page_size: 65537 with 32768 gives 65536, and 10 with 3
  // gives 9, so the page size need not be a power of two.
  for (const auto& c : cases) {
    EXPECT_EQ(FileOffset{c.offset}.align_to_page(c.page_size), FileOffset{c.expected}) << c.offset;
  }
  // A page size of zero panics instead of dividing.
  EXPECT_THROW(FileOffset{5}.align_to_page(0), Panic);
}

TEST(Types, TextForms) {
  EXPECT_EQ(debug(InodeIdV1{1}), "InodeId(0x1)");
  // The inode display form is in hex: 0xabc prints as "InodeId(0xabc)".
  EXPECT_EQ(fmt::format("{}", InodeIdV1{0xabc}), "InodeId(0xabc)");
  EXPECT_EQ(debug(UnixUserV1{501, 20}), "UnixUserV1 { uid: 501, gid: 20 }");
  EXPECT_EQ(fmt::format("{}", FileOffset{32768}), "FileOffset(0x8000)");
  // FileOffset displays in hex but debugs in decimal: 32768 shows as 0x8000 in one and 32768 in
  // the other.
  EXPECT_EQ(debug(FileOffset{32768}), "FileOffset(32768)");
  EXPECT_EQ(debug(DirentOffset{3}), "DirentOffset(3)");
  EXPECT_EQ(debug(DirectoryEntryName("ab")), "DirectoryEntryName(\"ab\")");
  EXPECT_EQ(debug(DirectoryEntryName("\x66\xff")), "DirectoryEntryName(\"f\xEF\xBF\xBD\")");
  // The debug form escapes a quote, a newline and an embedded NUL instead of printing them raw.
  EXPECT_EQ(debug(DirectoryEntryName(std::string_view("q\"\n\0", 4))), "DirectoryEntryName(\"q\\\"\\n\\0\")");
  EXPECT_EQ(debug(DirectoryEntryName()), "DirectoryEntryName(\"\")");
}

TEST(Types, KeysHashAndCompareByValue) {
  // The duplicate InodeIdV1{1} collapses, leaving two entries.
  std::unordered_set<InodeIdV1> inodes{InodeIdV1{1}, InodeIdV1{2}, InodeIdV1{1}};
  EXPECT_EQ(inodes.size(), 2u);

  // Names are raw bytes: an embedded NUL and a byte above 0x7f are part of the key.
  const DirectoryEntryName with_nul(std::string_view("a\0b", 3));
  std::unordered_set<DirectoryEntryName> names{DirectoryEntryName("a"), with_nul, DirectoryEntryName("a")};
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains(DirectoryEntryName(std::string_view("a\0b", 3))));
  EXPECT_EQ(with_nul.size(), 3u);
  EXPECT_LT(DirectoryEntryName("a"), DirectoryEntryName("\xff"));  // bytes compare unsigned

  // Offsets order by value, so iteration yields pages 0, 1, 2 whatever the insertion order.
  std::map<FileOffset, int> pages{{FileOffset{65536}, 2}, {FileOffset{0}, 0}, {FileOffset{32768}, 1}};
  std::vector<int> order;
  for (const auto& [offset, page] : pages) order.push_back(page);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace sollan_common::types
