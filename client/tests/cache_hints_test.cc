// The server's hints, as the network delegate hands them over, reaching the caches: inode attributes and
// directory entries are stored as clean server state that expires by the caches' clock, an entry only where
// the cache holds none valid, so that a late hint does not undo a committed change of this client; and the
// cache references that commits carry.

#include "ostrel_client/cache/cache_hints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache_fixture.h"
#include "operations_namespace_fixture.h"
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

file_protocol::ResponseHint entry_hint(std::uint64_t parent, std::string_view entry, std::uint64_t child) {
  auto hint = hint_about(parent);
  hint.mutable_directoryentries()->set_name(std::string(entry));
  hint.mutable_directoryentries()->mutable_inode_location()->set_inode_id(child);
  return hint;
}

// Hands the delegate an answer that no request waits for.
void deliver(service::network::OstrelNetworkDelegate& delegate, const Response& answer) {
  service::ResponseBatch messages;
  messages.push_back(message(answer));
  service::testing::run(
      delegate.handle_unknown_operation(sollan_common::network::NetworkRequestId{7}, std::move(messages)));
}

// Hints of an answer that no request waits for: an entry of directory 2 naming inode 5, inode 5's
// attributes, and the first bytes of file 5.
void deliver_hints(service::network::OstrelNetworkDelegate& delegate, std::uint64_t journal_nonce) {
  Response answer = status(0, file_protocol::Ok);
  *answer.add_hints() = entry_hint(2, "child", 5);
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
  deliver(delegate, answer);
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
  deliver(delegate, answer);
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

// Nothing tells when a hint was made, so an entry hint only fills a name that the cache holds nothing valid
// for: an entry valid now stays, whether the server answered it or a change of this client made it and
// its commit marked it clean (a hint made before that change, arriving after the commit, would undo it).
TEST(CacheHints, AnEntryHintFillsOnlyANameWithoutAValidEntry) {
  const auto committed = [](const CacheWorld& world, std::optional<std::uint64_t> child) {
    const directory::LocalChange change{vfs::RequestNonce{2}};
    if (child) {
      (void)world.directories().insert(id(2), name("child"), id(*child), std::nullopt, change);
    } else {
      (void)world.directories().insert_no_entry(id(2), name("child"), std::nullopt, change);
    }
    world.directories().mark_clean(change.nonce, id(2), name("child"));
  };
  const auto answered = [](const CacheWorld& world) {
    (void)world.directories().insert(id(2), name("child"), id(6), std::nullopt,
                                     directory::ServerAnswer{world.now()});
  };
  struct Case {
    std::string cached;
    std::function<void(CacheWorld&)> before;
    std::optional<std::uint64_t> child;  // the cached entry's child after the hint; none for a negative one
  };
  const std::vector<Case> cases = {
      {"nothing", [](CacheWorld&) {}, 5},
      {"an expired server answer",
       [&](CacheWorld& world) {
         answered(world);
         world.clock->advance(30s);
       },
       5},
      {"a server answer valid now", answered, 6},
      {"a committed create", [&](CacheWorld& world) { committed(world, 6); }, 6},
      {"a committed unlink", [&](CacheWorld& world) { committed(world, std::nullopt); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cached: " + c.cached);
    CacheWorld world;
    c.before(world);
    world.clock->advance(1s);  // so that the hint would expire later than what is cached
    auto delegate = delegate_over(world.cache);
    Response answer = status(0, file_protocol::Ok);
    *answer.add_hints() = entry_hint(2, "child", 5);
    deliver(delegate, answer);

    const auto entry = world.directories().lookup(id(2), name("child"));
    EXPECT_TRUE(entry);
    if (!entry) continue;
    const auto value = entry->read();
    const auto* positive = value->as_positive();
    EXPECT_EQ(positive ? std::optional(positive->inode_id.value) : std::nullopt, c.child) << debug(*value);
  }
}

// Through the file system: a hint made before this client unlinked a name, or unlinked and made it anew,
// that reaches the client only after the change was committed leaves the name as the change left it. The
// file keeps a second link, so a lookup that believed the hint would find it under the name.
TEST(CacheHints, AHintMadeBeforeACommittedChangeDoesNotUndoIt) {
  using operations::testing::kDelegated;
  using operations::testing::NamespaceWorld;
  using operations::testing::outcome;
  for (const bool create_again : {false, true}) {
    SCOPED_TRACE(create_again ? "unlinked and created again" : "unlinked");
    NamespaceWorld world;
    world.files.add_file(kDelegated, "n", 40, "old");
    world.files.edit([](ostrel_test_support::DiskModel& model) {
      EXPECT_EQ(model.link(ostrel_test_support::Actor{}, kDelegated, "kept", 40, std::nullopt), file_protocol::Ok);
    });
    world.delegate();
    EXPECT_EQ(world.found(kDelegated, "n"), "40");
    auto made = entry_hint(kDelegated, "n", 40);
    made.mutable_directoryentries()->mutable_journal_nonce()->set_epoch(ostrel_test_support::TestFileServer::kEpoch);
    made.mutable_directoryentries()->mutable_journal_nonce()->set_nonce(world.files.journal_nonce());

    EXPECT_EQ(outcome(world.unlink(kDelegated, "n")), "ok");
    std::optional<std::uint64_t> left;  // the child that the change left
    if (create_again) {
      const auto created = world.create(kDelegated, "n");
      EXPECT_TRUE(created) << debug(created.error());
      if (!created) continue;
      left = created->first.value;
    }
    EXPECT_EQ(outcome(world.sync()), "ok");
    world.clock->advance(1s);
    auto delegate = delegate_over(world.cache);
    Response answer = status(0, file_protocol::Ok);
    *answer.add_hints() = made;
    deliver(delegate, answer);

    EXPECT_EQ(world.found(kDelegated, "n"), left ? std::to_string(*left) : "EntryNotFound");
    EXPECT_EQ(world.found(kDelegated, "kept"), "40");
  }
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
