// A directory listing's first page on the runtime's workers while another client changes the directory:
// the entries' attribute loads run at once, and an entry whose inode went away between the snapshot and
// its load leaves the listing instead of failing it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../operations_fs_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using ostrel_test_support::run;
using ostrel_test_support::spawn_on;
using sollan_common::debug::debug;

constexpr std::uint64_t kDirectory = 10;

TEST(ListingRace, AnEntryRemovedBeforeItsAttributesLoadLeavesTheListing) {
  FileSystemWorld world;
  world.files.set_listing_options(ostrel_test_support::ListingOptions{100, true, false});
  world.files.add_directory(1, "d", kDirectory);
  for (std::uint64_t i = 0; i < 5; ++i) {
    world.files.add_file(kDirectory, std::string(1, static_cast<char>('a' + i)), 20 + i, "");
  }
  const auto handle = run(world.fs.open_directory(id(kDirectory), std::nullopt));
  ASSERT_TRUE(handle);

  world.files.hold(kGetAttributes);
  auto listing = spawn_on(world.runtime,
                          world.fs.list_directory(id(kDirectory), *handle, 10, std::nullopt, std::nullopt));
  ASSERT_TRUE(world.files.wait_for_held(kGetAttributes, 1)) << "the snapshot is taken, the loads wait";
  world.files.edit([](ostrel_test_support::DiskModel& model) {
    ASSERT_EQ(model.unlink(ostrel_test_support::Actor{2}, kDirectory, "c"), file_protocol::Ok);
  });
  world.files.open(kGetAttributes);

  const auto page = listing.get();
  ASSERT_TRUE(page) << debug(page.error());
  std::vector<std::string> names;
  for (const auto& entry : page->entries) {
    names.emplace_back(entry.name.bytes());
    EXPECT_TRUE(entry.attributes) << entry.name.bytes();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d", "e"}));
  EXPECT_EQ(page->next_cursor, std::nullopt);
}

}  // namespace
}  // namespace ostrel_client::operations
