// Mutations on a file system that has failed: each is refused with the recorded failure before it touches
// anything, so the caches keep what they held and the server hears of it neither at once nor at the next
// sync.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operations_data_fixture.h"
#include "operations_namespace_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using ostrel_test_support::run;
using sollan_common::debug::debug;

constexpr std::uint64_t kFileInode = 30;

// Every entry of the engine in key order: key, counts and value.
template <class Engine>
std::vector<std::string> contents(const Engine& engine) {
  std::vector<std::string> lines;
  for (const auto& [key, counts] : engine.all_entry_counts()) {
    const std::optional<std::string> value = engine.try_read_at_once(
        key, [](const auto& held) { return std::optional<std::string>(debug(held)); });
    lines.push_back(fmt::format("{} references={} reservations={} value={}", debug(key), counts.references,
                                counts.reservations, value.value_or("none")));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What the caches hold of the world: inodes, extended attributes, directory entries and the file's pages.
std::vector<std::string> cache_contents(const NamespaceWorld& world) {
  std::vector<std::string> all;
  for (auto part : {contents(world.cache.inode_cache()), contents(world.cache.xattr_cache()),
                    contents(world.cache.directory_cache().engine()),
                    contents(world.cache.file_data_cache().shard_for(id(kFileInode)))}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

template <class T>
std::expected<void, err::FileError> without_value(const std::expected<T, err::FileError>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

TEST(FailedFileSystem, EveryMutationIsRefusedWithNothingCachedSentOrQueued) {
  struct Case {
    std::string name;
    std::function<std::expected<void, err::FileError>(NamespaceWorld&)> mutation;
  };
  const std::vector<Case> cases = {
      {"create where no delegation covers the parent",
       [](NamespaceWorld& world) { return without_value(world.create(kShared, "new")); }},
      {"create under a delegation of this client",
       [](NamespaceWorld& world) { return without_value(world.create(kDelegated, "new")); }},
      {"unlink", [](NamespaceWorld& world) { return world.unlink(kDelegated, "f"); }},
      {"rename", [](NamespaceWorld& world) { return world.rename(kDelegated, "f", kDelegated, "g"); }},
      {"write",
       [](NamespaceWorld& world) {
         return run(world.fs.write(id(kFileInode), 1, bytes_of("xyz"), std::nullopt));
       }},
      {"setattr",
       [](NamespaceWorld& world) {
         setattr::AttributeChange change;
         change.mode = 0600;
         change.size = 1;
         return without_value(run(world.fs.setattr(id(kFileInode), change, {0, 0})));
       }},
  };
  const auto check_row = [&](const Case& c) {
    NamespaceWorld world;
    world.files.add_file(kDelegated, "f", kFileInode, "abc");
    world.delegate();
    // Every name the mutations look up is cached first, so that only a mutation itself could change the
    // caches or reach the server.
    ASSERT_EQ(world.found(kDelegated, "f"), std::to_string(kFileInode));
    ASSERT_EQ(world.found(kShared, "new"), "EntryNotFound");
    ASSERT_EQ(world.found(kDelegated, "new"), "EntryNotFound");
    ASSERT_EQ(world.found(kDelegated, "g"), "EntryNotFound");
    ASSERT_EQ(outcome(world.sync()), "ok");
    world.status.first.mark_failed("Transaction task failed: Timeout");
    const std::vector<std::string> cached = cache_contents(world);
    const std::size_t requests = world.files.log().size();

    const std::string failure =
        debug(err::FileError::generic_failure("Filesystem is FAILED: Transaction task failed: Timeout"));
    ASSERT_EQ(debug(*world.status.first.failure()), failure);
    EXPECT_EQ(outcome(c.mutation(world)), failure);
    EXPECT_EQ(cache_contents(world), cached);

    // A sync commits whatever was queued, and then answers with the failure.
    EXPECT_EQ(outcome(world.sync()), failure);
    EXPECT_EQ(world.files.log().size(), requests) << "a request was sent";
    EXPECT_EQ(world.tree(), "/w Directory 4096\n/w/f File 3\n");
    EXPECT_EQ(world.tree("/d"), "/d Directory 4096\n");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_row(c);
  }
}

}  // namespace
}  // namespace ostrel_client::operations
