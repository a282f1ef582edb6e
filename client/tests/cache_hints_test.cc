// The server's hints, as the network delegate hands them over, reaching the caches: inode attributes and
// directory entries are stored as clean server state that expires by the caches' clock; and the cache
// references that commits carry.

#include "ostrel_client/cache/cache_hints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "cache_fixture.h"
#include "ostrel_client/cache/carried_cache_ref.h"
#include "ostrel_client/service/network/delegate.h"
#include "service_fixture.h"
#include "sollan_common/debug.h"

namespace ostrel_client::cache {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using service::testing::message;
using service::testing::Response;
using service::testing::status;
using sollan_common::debug::debug;

class NoDelegations final : public service::DelegationNotes {
 public:
  void note_active_delegation_from_server(InodeIdV1) override {}
};

service::network::OstrelNetworkDelegate delegate_over(const Cache& cache) {
  return service::network::OstrelNetworkDelegate(service::network::OstrelNetworkDelegate::Parts{
      .user_agent = "ostrel-node/0.1",
      .host_name = "host-1",
      .extra_info = "",
      .connection_type =
          service::network::ConnectionType::direct(resolver::parse_socket_address("127.0.0.1:7000").value()),
      .cache = std::make_shared<CacheHints>(cache),
      .delegation_manager = std::make_shared<NoDelegations>(),
      .leaderless = leaderless::make_switch().first,
      .client_directory_inode_id = std::make_shared<sollan_common::sync::Mutex<std::optional<InodeIdV1>>>(),
      .slot_pool = service::network::SlotPool::create(256),
      .file_system_id = sollan_common::types::FileSystemId{0xab},
  });
}

file_protocol::ResponseHint hint_about(std::uint64_t inode) {
  file_protocol::ResponseHint hint;
  hint.mutable_inode_location()->set_inode_id(inode);
  return hint;
}

// Hints of an answer that no request waits for: an entry of directory 2 naming inode 5, inode 5's
// attributes, and the first bytes of file 5.
void deliver_hints(service::network::OstrelNetworkDelegate& delegate, std::uint64_t journal_nonce) {
  Response answer = status(0, file_protocol::Ok);
  auto entry = hint_about(2);
  entry.mutable_directoryentries()->set_name("child");
  entry.mutable_directoryentries()->mutable_inode_location()->set_inode_id(5);
  *answer.add_hints() = entry;
  auto attributes = hint_about(5);
  attributes.mutable_inodeattributes()->mutable_attributes()->set_inode_id(5);
  attributes.mutable_inodeattributes()->mutable_attributes()->set_size(77);
  attributes.mutable_inodeattributes()->mutable_journal_nonce()->set_epoch(1);
  attributes.mutable_inodeattributes()->mutable_journal_nonce()->set_nonce(journal_nonce);
  *answer.add_hints() = attributes;
  auto data = hint_about(5);
  data.set_offset(0);
  data.set_filedata("bytes");
  *answer.add_hints() = data;
  service::ResponseBatch messages;
  messages.push_back(message(answer));
  service::testing::run(
      delegate.handle_unknown_operation(sollan_common::network::NetworkRequestId{7}, std::move(messages)));
}

// Room for a file's metadata entry and one page in every file data shard.
CacheBuilder room_for_a_page() {
  CacheBuilder builder = small_builder();
  builder.file_data_capacity = 2 * file::SHARD_COUNT;
  return builder;
}

TEST(CacheHints, HintsOfTheNetworkDelegateReachTheCache) {
  CacheWorld world(room_for_a_page());
  auto delegate = delegate_over(world.cache);
  deliver_hints(delegate, 3);

  auto entry = world.directories().lookup(id(2), name("child"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->read(), directory::DirectoryEntryValue::positive(
                                name("child"), id(5), CacheValidity::Clean{world.now() + 30s, std::nullopt}));
  entry.reset();
  auto inode = world.cache.get_inode_ref(id(5));
  ASSERT_TRUE(inode);
  {
    const auto metadata = inode->read();
    EXPECT_EQ(metadata->attributes.size, 77u);
    EXPECT_EQ(metadata->validity,
              CacheValidity(CacheValidity::Clean{world.now() + 30s, vfs::JournalNonce{1, 3}}));
    EXPECT_TRUE(metadata->known_to_server);
  }
  inode.reset();
  for (const auto& [key, counts] : world.cache.inode_cache().all_entry_counts()) {
    EXPECT_EQ(counts.references, 0u) << debug(key) << ": the delegate keeps no reference";
  }
  const auto file = world.cache.file_data_cache().get_or_create_ref(id(5), std::nullopt);
  ASSERT_TRUE(file);
  EXPECT_EQ(world.cache.read(*file, sollan_common::types::FileOffset{0}, 5).chain.flatten(), bytes("bytes"));

  world.clock->advance(30s);
  EXPECT_FALSE(world.cache.get_inode_ref(id(5))) << "hints expire by the caches' clock";
  EXPECT_FALSE(world.directories().lookup(id(2), name("child")));
  EXPECT_TRUE(world.cache.read(*file, sollan_common::types::FileOffset{0}, 5).chain.items().empty());
}

// The server places a hint's bytes at any offset it likes: bytes that would end past the last page a file
// can have are dropped, and the task that received them goes on to the next hint.
TEST(CacheHints, FileDataPastTheLastPossiblePageIsDroppedAndTheNextHintStored) {
  CacheWorld world(room_for_a_page());
  auto delegate = delegate_over(world.cache);
  Response answer = status(0, file_protocol::Ok);
  for (const std::uint64_t offset : {std::numeric_limits<std::uint64_t>::max() - 2, std::uint64_t{100}}) {
    auto data = hint_about(5);
    data.set_offset(offset);
    data.set_filedata("bytes");
    *answer.add_hints() = data;
  }
  service::ResponseBatch messages;
  messages.push_back(message(answer));
  service::testing::run(
      delegate.handle_unknown_operation(sollan_common::network::NetworkRequestId{7}, std::move(messages)));
  const auto file = world.cache.file_data_cache().get_or_create_ref(id(5), std::nullopt);
  ASSERT_TRUE(file);
  EXPECT_EQ(world.cache.read(*file, sollan_common::types::FileOffset{100}, 5).chain.flatten(), bytes("bytes"));
  EXPECT_EQ(world.cache.file_data_cache().shard_for(id(5)).get_partition(id(5)).entries.size(), 2u)
      << "the file's metadata entry and the one page of the second hint";
}

TEST(CacheHints, AnOlderHintDoesNotReplaceNewerServerState) {
  CacheWorld world;
  auto delegate = delegate_over(world.cache);
  deliver_hints(delegate, 9);
  deliver_hints(delegate, 8);
  EXPECT_EQ(world.cache.get_inode_ref(id(5))->read()->validity.as_clean()->journal_nonce,
            (vfs::JournalNonce{1, 9}));
}

TEST(CacheHints, AHintDoesNotReplaceALocalChange) {
  CacheWorld world;
  (void)world.cache.insert_inode(id(5),
                                 InodeMetadata{.inode_type = vfs::InodeType::File,
                                               .attributes = attributes_of(5, vfs::InodeType::File, 1),
                                               .validity = CacheValidity::Dirty{vfs::RequestNonce{2}},
                                               .is_deleted = false,
                                               .known_to_server = true},
                                 std::nullopt);
  (void)world.directories().insert_no_entry(id(2), name("child"), std::nullopt,
                                            directory::LocalChange{vfs::RequestNonce{2}});
  auto delegate = delegate_over(world.cache);
  deliver_hints(delegate, 3);
  EXPECT_EQ(world.cache.get_inode_ref(id(5))->read()->attributes.size, 1u);
  EXPECT_TRUE(world.directories().lookup(id(2), name("child"))->read()->as_negative());
}

TEST(CarriedCacheRef, HoldsTheEntryAndPrintsAsTheReference) {
  CacheWorld world;
  world.put_inode(5, world.cache.clean_validity(std::nullopt));
  std::shared_ptr<service::CacheEntryRef> carried = carry(*world.cache.get_inode_ref(id(5)));
  EXPECT_EQ(world.cache.inode_cache().entry_counts(id(5))->references, 1u);
  std::string text;
  carried->debug_fmt(text);
  EXPECT_TRUE(text.starts_with("CacheRef { key: InodeId(0x5), value: RwLock { data: InodeMetadata { "))
      << text;
  carried.reset();
  EXPECT_EQ(world.cache.inode_cache().entry_counts(id(5))->references, 0u);
}

}  // namespace
}  // namespace ostrel_client::cache
