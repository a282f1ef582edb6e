#pragma once
// Test support for file-system transactions: a cache over a hand-moved clock holding the inodes and
// entries a transaction refers to, the five commands in a plain shape, and delegation guards from a real
// manager whose checkin shows whether they are still out.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "ostrel_client/delegation/manager.h"
#include "ostrel_client/transaction/file_system_transaction.h"
#include "ostrel_test_support/async_probe.h"

namespace ostrel_client::operations::testing {

using cache::testing::attributes_of;
using cache::testing::bytes;
using cache::testing::id;
using cache::testing::name;

inline vfs::RequestNonce nonce(std::uint64_t value) {
  return vfs::RequestNonce{value};
}

inline link::LinkOperation link_of(std::uint64_t parent, std::string_view entry, std::uint64_t target,
                                   bool is_create = false, vfs::InodeType type = vfs::InodeType::File) {
  return {id(parent), name(entry), id(target), is_create, type};
}
inline unlink::UnlinkInode unlink_of(std::uint64_t parent, std::string_view entry, std::uint64_t inode,
                                     bool is_last_link, vfs::InodeType type = vfs::InodeType::File) {
  return {id(inode), type, id(parent), name(entry), is_last_link};
}
inline rename::RenameEntry rename_of(std::uint64_t old_parent, std::string_view old_name,
                                     std::uint64_t new_parent, std::string_view new_name, std::uint64_t child,
                                     std::optional<rename::ClobberedInodeDetails> clobbered = std::nullopt) {
  return {id(child),      vfs::InodeType::File, id(old_parent), name(old_name),
          id(new_parent), name(new_name),       clobbered};
}
inline setxattr::SetExtendedAttribute setxattr_of(std::uint64_t inode, std::string_view attribute,
                                                  std::optional<std::string_view> value,
                                                  vfs::InodeType type = vfs::InodeType::File) {
  std::optional<vfs::Bytes> value_bytes;
  if (value) value_bytes = bytes(*value);
  return {id(inode), type, bytes(attribute), value_bytes};
}

struct TransactionWorld : cache::testing::CacheWorld {
  // Caches an inode with `validity` and gives a reference to it.
  cache::InodeRef inode(std::uint64_t inode, cache::CacheValidity validity, std::uint64_t size = 0) const {
    auto reference =
        cache.insert_inode(id(inode),
                           cache::InodeMetadata{.inode_type = vfs::InodeType::File,
                                                .attributes = attributes_of(inode, vfs::InodeType::File, size),
                                                .validity = validity,
                                                .is_deleted = false,
                                                .known_to_server = true},
                           std::nullopt);
    if (!reference) throw std::runtime_error("inode " + std::to_string(inode) + " was not stored");
    return std::move(*reference);
  }
};

// Guards of one directory's delegation; `checkin_completes` says whether none is out any more.
struct GuardWorld {
  boost::asio::io_context context;
  std::shared_ptr<delegation::DelegationManager> manager = delegation::DelegationManager::create();
  sollan_common::types::InodeIdV1 directory = id(0x20);
  // The checkins started here, under way until the world goes.
  std::vector<delegation::CheckinOfOne> checkins;

  GuardWorld() { manager->note_active_delegation_from_server(directory); }

  delegation::DelegationGuard guard() { return *manager->try_get_delegation_guard(directory); }

  // Starts a checkin of the directory, which waits for every guard; whether it may then go to the server.
  std::shared_ptr<ostrel_test_support::Probe<bool>> start_checkin() {
    auto started = manager->start_checkin(directory);
    EXPECT_TRUE(started);
    const std::uint64_t generation = started ? started->generation() : 0;
    if (started) checkins.push_back(std::move(*started));
    auto prepare = [](std::shared_ptr<delegation::DelegationManager> manager,
                      sollan_common::types::InodeIdV1 inode,
                      std::uint64_t generation) -> boost::asio::awaitable<bool> {
      co_return (co_await manager->prepare_for_server_checkin(inode, generation)).has_value();
    };
    auto probe = ostrel_test_support::start(context, prepare(manager, directory, generation));
    ostrel_test_support::drain(context);
    return probe;
  }
  void drain() { ostrel_test_support::drain(context); }
};

}  // namespace ostrel_client::operations::testing
