#pragma once
// Test support for the file-system object: one over the in-memory file server, through the product's
// service client (with the caches taking the server's hints and the delegation manager its grants, as a
// connected client's do), over caches whose clock the test moves by hand; helpers to seed cached inodes
// and to count the server's requests by kind.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cache_fixture.h"
#include "ostrel_client/cache/cache_hints.h"
#include "ostrel_client/delegation/manager.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_test_support/file_server.h"
#include "ostrel_test_support/in_process_service.h"

namespace ostrel_client::operations::testing {

using cache::testing::attributes_of;
using cache::testing::id;
using cache::testing::name;
using RequestKind = ostrel_test_support::TestFileServer::RequestKind;

inline constexpr RequestKind kGetAttributes = file_protocol::RequestOperation::kGetAttributes;
inline constexpr RequestKind kLookup = file_protocol::RequestOperation::kLookupInode;
inline constexpr RequestKind kReadDirectory = file_protocol::RequestOperation::kReadDirectory;

// The attributes of a directory (mode 0755 unless given) linked once from `parent` under `entry`.
inline vfs::InodeAttributes directory_attributes(std::uint64_t inode, std::uint64_t parent,
                                                 std::string_view entry, std::uint16_t mode = 0755) {
  vfs::InodeAttributes attributes = attributes_of(inode, vfs::InodeType::Directory, 4096);
  attributes.mode = mode;
  attributes.nlink = 2;
  attributes.backpointers.push_back(vfs::InodeBackpointer{name(entry), id(parent)});
  return attributes;
}

struct FileSystemWorld : cache::testing::CacheWorld {
  ostrel_test_support::TestFileServer files;
  std::shared_ptr<delegation::DelegationManager> delegations = delegation::DelegationManager::create();
  std::pair<leaderless::Sender, leaderless::Receiver> leaderless_switch = leaderless::make_switch();
  service::network::ClientDirectory client_directory =
      std::make_shared<sollan_common::sync::Mutex<std::optional<sollan_common::types::InodeIdV1>>>();
  OstrelFileSystem fs;

  explicit FileSystemWorld(cache::CacheBuilder builder = cache::testing::small_builder(128))
      : CacheWorld(builder),
        fs(cache, service(), delegations, leaderless_switch.first, client_directory, std::nullopt) {}

  service::client::OwnedOstrelServiceClient service() {
    ostrel_test_support::InProcessServiceOptions options;
    options.cache = std::make_shared<cache::CacheHints>(cache);
    options.delegation_manager = delegations;
    options.client_directory = client_directory;
    options.leaderless = leaderless_switch.first;
    return ostrel_test_support::make_in_process_service(files, std::move(options));
  }

  std::size_t requests(RequestKind kind) const { return files.log(kind).size(); }

  // Caches the inode's metadata and gives a reference to it.
  cache::InodeRef cached(vfs::InodeAttributes attributes,
                         cache::CacheValidity validity = cache::CacheValidity::NeverExpires{},
                         bool known_to_server = true) const {
    const auto inode = attributes.inode_id;
    const vfs::InodeType type = attributes.inode_type;
    auto reference = cache.insert_inode(
        inode, cache::InodeMetadata{type, std::move(attributes), validity, false, known_to_server},
        std::nullopt);
    if (!reference) throw std::runtime_error("the inode was not stored");
    return std::move(*reference);
  }
};

}  // namespace ostrel_client::operations::testing
