// Directory listings through directory handles against the in-memory file server: the cursor's text
// form, pages cut from the handle's snapshot, the entries' attributes completed on the first page, and
// the errors of a page.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "operations_fs_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using err::FileError;
using handles::FileHandle;
using ostrel_test_support::run;
using readdir::DirectoryCursor;
using readdir::DirectoryPage;
using sollan_common::debug::debug;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDirectory = 10;
// Results are compared with FileErrors built from a kind alone.
const FileError kInvalid(FileError::Kind::InvalidArguments);
const FileError kBadFileHandle(FileError::Kind::BadFileHandle);

struct CursorCase {
  std::string text;
  // The expected decoded value, or empty when decode must refuse the text.
  std::optional<std::uint64_t> position;  // none: rejected
};

class CursorDecode : public ::testing::TestWithParam<CursorCase> {};

// Decode accepts one optional leading plus and any number of leading zeros, as long as the value
// fits in 64 bits. "+00018446744073709551615" gives kMax, while kMax + 1 is refused. An empty
// string, a lone plus, any minus, a doubled plus, trailing letters and a leading space are refused
// too.
TEST_P(CursorDecode, AcceptsDigitsWithAnOptionalPlusWithin64Bits) {
  const auto& test = GetParam();
  const auto decoded = DirectoryCursor::decode(test.text);
  if (test.position) {
    EXPECT_EQ(decoded, *test.position);
  } else {
    EXPECT_EQ(decoded, std::unexpected(kInvalid));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CursorDecode,
                         ::testing::Values(CursorCase{"0", 0}, CursorCase{"7", 7}, CursorCase{"+7", 7},
                                           CursorCase{"007", 7}, CursorCase{"18446744073709551615", kMax},
                                           CursorCase{"+00018446744073709551615", kMax}, CursorCase{"", {}},
                                           CursorCase{"+", {}}, CursorCase{"-1", {}}, CursorCase{"-0", {}},
                                           CursorCase{"++1", {}}, CursorCase{"7a", {}}, CursorCase{" 7", {}},
                                           CursorCase{"18446744073709551616", {}},
                                           CursorCase{"99999999999999999999999", {}}));

// Encode writes plain decimal with no sign or padding, and kMax survives the round trip.
TEST(CursorEncode, PlainDecimalDigitsThatDecodeBack) {
  EXPECT_EQ(DirectoryCursor::encode(0), "0");
  EXPECT_EQ(DirectoryCursor::encode(40), "40");
  EXPECT_EQ(DirectoryCursor::encode(kMax), "18446744073709551615");
  EXPECT_EQ(DirectoryCursor::decode(DirectoryCursor::encode(kMax)), kMax);
}

// A directory of five files "a" to "e" (inodes 20 to 24), and one handle open on it.
struct ListingWorld : FileSystemWorld {
  // Opened in the constructor; page() lists through it unless another handle is passed.
  FileHandle handle;

  // entry_attributes goes into the server's listing options, and the false case relies on entries
  // coming back without attributes. File i holds i 'x' bytes, so its size is i.
  explicit ListingWorld(bool entry_attributes = true) {
    files.set_listing_options(ostrel_test_support::ListingOptions{100, true, entry_attributes});
    files.add_directory(1, "d", kDirectory);
    for (std::uint64_t i = 0; i < 5; ++i) {
      files.add_file(kDirectory, std::string(1, static_cast<char>('a' + i)), 20 + i, std::string(i, 'x'));
    }
    handle = run(fs.open_directory(id(kDirectory), std::nullopt)).value();
  }
  // With no cursor this asks for a first page.
  std::expected<DirectoryPage, FileError> page(std::uint64_t limit,
                                               std::optional<std::string> cursor = std::nullopt,
                                               std::optional<FileHandle> through = std::nullopt) {
    return run(
        fs.list_directory(id(kDirectory), through.value_or(handle), limit, std::move(cursor), std::nullopt));
  }
};

std::vector<std::string> names(const DirectoryPage& page) {
  std::vector<std::string> out;
  for (const auto& entry : page.entries) out.emplace_back(entry.name.bytes());
  return out;
}

using Names = std::vector<std::string>;

// Each cursor is the position after the last entry returned: "2" after a and b, then "4". The page
// holding e has no cursor because nothing remains after it.
TEST(ListDirectory, PagesFollowTheCursors) {
  ListingWorld world;
  const auto first = world.page(2);
  ASSERT_TRUE(first) << debug(first.error());
  EXPECT_EQ(names(*first), (Names{"a", "b"}));
  EXPECT_EQ(first->next_cursor, "2");
  for (const auto& entry : first->entries) {
    ASSERT_TRUE(entry.attributes);
    EXPECT_EQ(entry.attributes->inode_id, entry.inode_id);
  }

  const auto second = world.page(2, "2");
  ASSERT_TRUE(second);
  EXPECT_EQ(names(*second), (Names{"c", "d"}));
  EXPECT_EQ(second->next_cursor, "4");

  const auto last = world.page(2, "4");
  ASSERT_TRUE(last);
  EXPECT_EQ(names(*last), (Names{"e"}));
  EXPECT_EQ(last->next_cursor, std::nullopt);
  EXPECT_EQ(world.requests(kReadDirectory), 1u) << "later pages are cut from the snapshot";
}

// Pages of the five-entry listing: (limit, cursor) -> names and next cursor, or a rejection.
struct PageCase {
  std::string name;
  std::uint64_t limit;
  std::optional<std::string> cursor;
  std::optional<Names> names;  // none: InvalidArguments
  std::optional<std::string> next_cursor;
};

class ListDirectoryPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(ListDirectoryPage, IsCutFromTheSnapshot) {
  const auto& test = GetParam();
  ListingWorld world;
  // A first page with limit 0 is accepted and still takes the snapshot that the cursor pages are
  // cut from.
  ASSERT_TRUE(world.page(0));
  const auto page = world.page(test.limit, test.cursor);
  if (!test.names) {
    EXPECT_EQ(page, std::unexpected(kInvalid));
    return;
  }
  ASSERT_TRUE(page) << debug(page.error());
  EXPECT_EQ(names(*page), *test.names);
  EXPECT_EQ(page->next_cursor, test.next_cursor);
}

// A limit of 0 returns nothing and hands back the same cursor, or none at the end. "+003" decodes
// to 3 and gives d. A limit of kMax from 1 is refused because 1 + kMax overflows, while from 0 it
// lists everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListDirectoryPage,
    ::testing::Values(PageCase{"LimitZeroRepeatsTheStart", 0, "3", Names{}, "3"},
                      PageCase{"LimitZeroAtTheEndHasNoCursor", 0, "5", Names{}, std::nullopt},
                      PageCase{"BeyondTheEndIsEmpty", 2, "1000", Names{}, std::nullopt},
                      PageCase{"PlusAndLeadingZeros", 1, "+003", Names{"d"}, "4"},
                      PageCase{"ExactlyTheRestHasNoCursor", 3, "2", Names{"c", "d", "e"}, std::nullopt},
                      PageCase{"WholeRangeFromZero", kMax, "0", Names{"a", "b", "c", "d", "e"}, std::nullopt},
                      PageCase{"WholeRangeFromOneOverflows", kMax, "1", std::nullopt, std::nullopt},
                      PageCase{"MalformedCursor", 1, "-1", std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ListDirectory, AFirstPageWithTheWholeRangeListsEverything) {
  ListingWorld world;
  const auto page = world.page(kMax);
  ASSERT_TRUE(page);
  EXPECT_EQ(names(*page), (Names{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(page->next_cursor, std::nullopt);
}

// After a first page, "aa" is added and the cache goes stale. A cursor page still reads the old
// snapshot. A new first page retakes it, so "aa" sorts between a and b and the cursor becomes "3".
TEST(ListDirectory, AListingKeepsItsSnapshotUntilAFreshFirstPage) {
  ListingWorld world;
  ASSERT_TRUE(world.page(2));
  world.files.add_file(kDirectory, "aa", 30, "");
  world.clock->advance(std::chrono::hours(1));  // the cached listing is stale now

  const auto rest = world.page(10, "2");
  ASSERT_TRUE(rest);
  EXPECT_EQ(names(*rest), (Names{"c", "d", "e"})) << "neither repeated nor shifted by the new entry";

  const auto fresh = world.page(3);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(names(*fresh), (Names{"a", "aa", "b"}));
  EXPECT_EQ(fresh->next_cursor, "3");
}

// The second handle never had a first page, so its cursor is refused even though the first handle
// has one.
TEST(ListDirectory, EachHandleHasItsOwnListing) {
  ListingWorld world;
  const auto other = run(world.fs.open_directory(id(kDirectory), std::nullopt));
  ASSERT_TRUE(other);
  ASSERT_TRUE(world.page(1));
  EXPECT_EQ(world.page(1, "1", *other), std::unexpected(kInvalid)) << "no first page through this one";
  EXPECT_TRUE(world.page(1, "1"));
}

// A cursor before any first page is InvalidArguments. After close, both cursor pages and first
// pages give BadFileHandle. Inode 99 gives NoSuchFile, and inode 1 with handle 1 gives
// BadFileHandle.
TEST(ListDirectory, ACursorNeedsAFirstPageAndAnOpenHandle) {
  ListingWorld world;
  EXPECT_EQ(world.page(2, "2"), std::unexpected(kInvalid));
  ASSERT_TRUE(world.page(2));
  ASSERT_TRUE(world.fs.close_directory(id(kDirectory), world.handle));
  EXPECT_EQ(world.page(2, "2"), std::unexpected(kBadFileHandle));
  EXPECT_EQ(world.page(2), std::unexpected(kBadFileHandle));
  EXPECT_EQ(run(world.fs.list_directory(id(99), FileHandle{1}, 2, std::nullopt, std::nullopt)),
            std::unexpected(FileError(FileError::Kind::NoSuchFile)));
  EXPECT_EQ(run(world.fs.list_directory(id(1), FileHandle{1}, 2, "0", std::nullopt)),
            std::unexpected(kBadFileHandle));
}

// With attributes left out by the server, each of the five entries costs one get-attributes
// request. The sizes 0 to 4 come from the files' contents.
TEST(ListDirectory, EntriesWithoutAttributesHaveThemLoaded) {
  ListingWorld world(false);
  const std::size_t before = world.requests(kGetAttributes);
  const auto page = world.page(10);
  ASSERT_TRUE(page) << debug(page.error());
  ASSERT_EQ(page->entries.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(page->entries[i].attributes) << i;
    EXPECT_EQ(page->entries[i].attributes->size, i);
  }
  EXPECT_EQ(world.requests(kGetAttributes) - before, 5u);
}

// The stale first page reloads attributes, and the first reload fails with PermissionDenied, which
// maps to InsufficientPermissions. The handle keeps its earlier snapshot, so the cursor page still
// gives c, d and e, and the new "f" is absent.
TEST(ListDirectory, AFailedAttributeLoadFailsThePageAndKeepsTheHandlesListing) {
  ListingWorld world(false);
  ASSERT_TRUE(world.page(2));
  world.files.add_file(kDirectory, "f", 25, "");
  world.clock->advance(std::chrono::hours(1));  // entries and attributes expire: the next first page loads
  world.files.fail_next(kGetAttributes, file_protocol::PermissionDenied);

  EXPECT_EQ(world.page(2), std::unexpected(FileError(FileError::Kind::InsufficientPermissions)));
  const auto kept = world.page(10, "2");
  ASSERT_TRUE(kept);
  EXPECT_EQ(names(*kept), (Names{"c", "d", "e"})) << "the previous snapshot";
}

// With server pages of 2, five entries need three requests. A DirectoryModified failure makes the
// client start over, so it sends more than three requests and still returns each name once.
TEST(ListDirectory, AListingThatTheServerSawChangeIsTakenAgain) {
  ListingWorld world;
  world.files.set_page_size(2);
  world.files.fail_next(kReadDirectory, file_protocol::DirectoryModified);
  const auto page = world.page(10);
  ASSERT_TRUE(page) << debug(page.error());
  EXPECT_EQ(names(*page), (Names{"a", "b", "c", "d", "e"}));
  EXPECT_GT(world.requests(kReadDirectory), 3u) << "the listing started over";
}

}  // namespace
}  // namespace ostrel_client::operations
