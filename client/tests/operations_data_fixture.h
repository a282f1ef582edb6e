/*
 * Seeds a FileSystemWorld's server model with inodes under the root, then records the root as
 * delegated in the client's delegation table through note_active_delegation_from_server, without a
 * checkout. The try_ helpers run one read or write to completion and hand back its expected
 * result. read and write call them, while attributes runs getattr itself; each records a failure
 * with EXPECT_TRUE and returns an empty string, nothing or default attributes, so the test goes
 * on. sync drives the scheduler's full sync on the world's runtime. drop_delegations and
 * set_server_mode change the client's and the server's state apart from each other.
 */
#pragma once
// Test support for the data operations: a file-system world whose client holds the root's delegation, with
// one file, one directory and one symbolic link on the server, and short forms of the operations that
// fail the test on an unexpected error.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations_fs_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations::testing {

// A read can reach the server as either kind, so reads() adds the two counts.
inline constexpr RequestKind kRead = file_protocol::RequestOperation::kReadInode;
inline constexpr RequestKind kLeaderlessRead = file_protocol::RequestOperation::kLeaderlessReadInode;

// Ids of the seeded file, directory and symbolic link; the file holds the ten bytes "0123456789"
// and the link points at "file".
inline constexpr std::uint64_t kFile = 5;
inline constexpr std::uint64_t kDirectory = 6;
inline constexpr std::uint64_t kLink = 7;

// A view of the text's bytes without a copy, valid only while the text itself lives.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct DataWorld : FileSystemWorld {
  explicit DataWorld(cache::CacheBuilder builder = cache::testing::small_builder(128))
      : FileSystemWorld(builder) {
    files.add_file(ostrel_test_support::TestFileServer::kRoot, "file", kFile, "0123456789");
    files.add_directory(ostrel_test_support::TestFileServer::kRoot, "dir", kDirectory);
    files.edit([](ostrel_test_support::DiskModel& model) {
      model.add_symlink(ostrel_test_support::TestFileServer::kRoot, "link", "file", kLink);
    });
    delegations->note_active_delegation_from_server(id(1));
  }

  std::size_t reads() const { return requests(kRead) + requests(kLeaderlessRead); }

  std::expected<std::string, err::FileError> try_read(std::uint64_t inode, std::uint64_t offset, std::uint64_t length,
                                                      std::optional<sollan_common::types::UnixUserV1> caller = {}) {
    auto chain = ostrel_test_support::run(fs.read(id(inode), offset, length, caller));
    if (!chain) return std::unexpected(chain.error());
    // The read comes back as a chain; flatten joins it into one byte vector before it becomes a
    // string.
    const std::vector<std::uint8_t> flat = chain->flatten();
    return std::string(flat.begin(), flat.end());
  }
  std::string read(std::uint64_t inode, std::uint64_t offset, std::uint64_t length) {
    auto result = try_read(inode, offset, length);
    EXPECT_TRUE(result) << sollan_common::debug::debug(result.error());
    return result.value_or("");
  }

  std::expected<void, err::FileError> try_write(std::uint64_t inode, std::uint64_t offset, std::string_view data,
                                                std::optional<sollan_common::types::UnixUserV1> caller = {}) {
    return ostrel_test_support::run(fs.write(id(inode), offset, bytes_of(data), caller));
  }
  void write(std::uint64_t inode, std::uint64_t offset, std::string_view data) {
    auto result = try_write(inode, offset, data);
    EXPECT_TRUE(result) << sollan_common::debug::debug(result.error());
  }

  vfs::InodeAttributes attributes(std::uint64_t inode) {
    auto result = ostrel_test_support::run(fs.getattr(id(inode), std::nullopt));
    EXPECT_TRUE(result) << sollan_common::debug::debug(result.error());
    return result.value_or(vfs::InodeAttributes{});
  }

  void sync() {
    auto synced =
        ostrel_test_support::run_on(runtime, fs.scheduler().sync(std::nullopt, transaction::SyncScope::AllChanges));
    // ASSERT_TRUE here ends only sync itself, not the calling test, which goes on after a failed
    // sync unless it checks for a fatal failure.
    ASSERT_TRUE(synced) << sollan_common::debug::debug(synced.error());
  }

  // This client holds no delegation any more: nothing covers a change.
  void drop_delegations() {
    // Iterates a snapshot, so the table is not walked while its entries are removed.
    for (const auto& [inode, state] : delegations->snapshot_delegations())
      delegations->force_remove_delegation(inode);
  }

  // Changes the inode on the server alone, as another client would have.
  void set_server_mode(std::uint64_t inode, std::uint32_t mode, std::uint32_t uid = 0, std::uint32_t gid = 0) {
    files.edit([&](ostrel_test_support::DiskModel& model) {
      auto& attributes = model.unchecked(inode)->attributes;
      attributes.set_mode(mode);
      attributes.set_uid(uid);
      attributes.set_gid(gid);
    });
  }
};

}  // namespace ostrel_client::operations::testing
