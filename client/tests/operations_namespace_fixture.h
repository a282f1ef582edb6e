#pragma once
// Test support for the namespace operations (create, unlink, rename) over the in-memory file server: a
// directory /d (20) that no delegation covers, so creates there go to the server, and a directory /w (21)
// delegated to this client, where every change is local until a sync commits it. The world has spoken to
// the server once, so the client's own directory is known.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "operations_fs_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::operations::testing {

inline constexpr RequestKind kCreateInode = file_protocol::RequestOperation::kCreateInode;
inline constexpr RequestKind kReserveInodeIds = file_protocol::RequestOperation::kReserveInodeIds;

inline constexpr std::uint64_t kShared = 20;
inline constexpr std::uint64_t kDelegated = 21;

inline vfs::CreateInodeParams params_of(vfs::InodeType type, std::uint16_t mode = 0644) {
  vfs::CreateInodeParams params;
  params.inode_type = type;
  params.mode = mode;
  return params;
}

// "ok", or the error's debug form.
template <class T>
std::string outcome(const std::expected<T, err::FileError>& result) {
  if (result) return "ok";
  return sollan_common::debug::debug(result.error());
}

struct NamespaceWorld : FileSystemWorld {
  explicit NamespaceWorld(cache::CacheBuilder builder = cache::testing::small_builder(256))
      : FileSystemWorld(builder) {
    files.add_directory(1, "d", kShared);
    files.add_directory(1, "w", kDelegated);
  }

  // Gives this client the delegation of /w; seed the server's side of /w before.
  void delegate(std::uint64_t inode = kDelegated) {
    files.edit([&](ostrel_test_support::DiskModel& model) { model.grant_delegation(1, inode); });
    delegations->note_active_delegation_from_server(id(inode));
    // The first request's handshake names the client's own directory.
    EXPECT_TRUE(ostrel_test_support::run(fs.getattr(id(inode), std::nullopt)));
  }

  std::expected<OstrelFileSystem::CreateResult, err::FileError> create(
      std::uint64_t parent, std::string_view entry, vfs::InodeType type = vfs::InodeType::File,
      std::optional<sollan_common::types::UnixUserV1> caller = std::nullopt) {
    return ostrel_test_support::run(fs.create(id(parent), name(entry), params_of(type), caller));
  }
  std::expected<void, err::FileError> unlink(std::uint64_t parent, std::string_view entry) {
    return ostrel_test_support::run(fs.unlink(id(parent), name(entry), std::nullopt));
  }
  std::expected<void, err::FileError> rename(std::uint64_t old_parent, std::string_view old_entry,
                                             std::uint64_t new_parent, std::string_view new_entry) {
    return ostrel_test_support::run(
        fs.rename(id(old_parent), name(old_entry), id(new_parent), name(new_entry), std::nullopt));
  }
  // The child's inode id, "EntryNotFound", or the error.
  std::string found(std::uint64_t parent, std::string_view entry) {
    auto result = ostrel_test_support::run(fs.lookup_inode(id(parent), name(entry), std::nullopt));
    if (!result) return sollan_common::debug::debug(result.error());
    if (!result->as_found()) return "EntryNotFound";
    return std::to_string(result->unwrap_attributes().key().value);
  }
  std::expected<void, err::FileError> sync() {
    return ostrel_test_support::run_on(runtime, fs.scheduler().sync(std::nullopt, transaction::SyncScope::AllChanges));
  }
  std::string tree(std::string_view path = "/w") const { return files.snapshot().tree(path); }
  bool entry_dirty(std::uint64_t parent, std::string_view entry) const {
    auto cached = cache.directory_cache().lookup(id(parent), name(entry));
    return cached && cached->read()->is_dirty();
  }
  // The cached metadata, whether expired or not.
  std::optional<cache::InodeMetadata> metadata(std::uint64_t inode) const {
    auto cached = cache.inode_cache().get(id(inode));
    if (!cached) return std::nullopt;
    return *cached->read();
  }
};

}  // namespace ostrel_client::operations::testing
