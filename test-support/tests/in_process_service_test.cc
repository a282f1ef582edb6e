// The product's service client over the file server in process: every request goes through the client's
// own sending, retry and status mapping, and reaches the model as the frame it would have written.

#include "ostrel_test_support/in_process_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "file_server_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_test_support::testing {
namespace {

namespace client = ostrel_client::service::client;
using client::CheckoutForce;
using client::ReadRoute;
using sollan_common::debug::debug;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;
using sollan_common::types::UnixUserV1;
using ::testing::ElementsAre;

// Records each inode the client reports as delegated by the server, so the handshake test can
// check that the client directory was announced. The id is unwrapped to the model's raw InodeId so
// it compares directly.
class RecordedDelegations final : public service::DelegationNotes {
 public:
  void note_active_delegation_from_server(InodeIdV1 inode) override { noted.push_back(inode.value); }
  std::vector<InodeId> noted;
};

// `files` lives in the FileServerTest base, so it is built before `network`, which each test gets
// fresh over that server.
class InProcessServiceTest : public FileServerTest {
 protected:
  InProcessNetwork network = make_in_process_network(files);
};

TEST_F(InProcessServiceTest, QueriesComeBackAsTheProductsValues) {
  const InodeId file = edit([](DiskModel& m) {
    const InodeId id = m.add_file(m.add_directory(kRootInode, "d"), "f", "0123456789");
    m.add_xattr(id, "user.k", "v");
    return id;
  });
  // The edit returned only the file, so the directory's id is resolved through a snapshot of the
  // model.
  const InodeId dir = *files.snapshot().resolve("/d");

  // The result nests twice: success of the call, then whether the name was found.
  auto found = run(network.lookup_inode(InodeIdV1{dir}, DirectoryEntryName("f"), std::nullopt));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->inode_id, InodeIdV1{file});
  EXPECT_EQ((*found)->attributes->size, 10u);
  // A missing name is a successful call with an empty inner value, not an error.
  auto missing = run(network.lookup_inode(InodeIdV1{dir}, DirectoryEntryName("none"), std::nullopt));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Offset 6 on the 10-byte "0123456789" leaves only "6789", so the length of 100 is cut to 4
  // bytes.
  auto read = run(network.read_inode(InodeIdV1{file}, 6, 100, ReadRoute::Leader, std::nullopt));
  ASSERT_TRUE(read) << debug(read.error());
  EXPECT_EQ(std::string(read->get().begin(), read->get().end()), "6789");
  // Reading past the end gives empty data, not an error. The leaderless route is logged under its
  // own operation, which shows this route reached the server as that request.
  auto leaderless = run(network.read_inode(InodeIdV1{file}, 20, 5, ReadRoute::Leaderless, std::nullopt));
  ASSERT_TRUE(leaderless);
  EXPECT_TRUE(leaderless->get().empty());
  EXPECT_EQ(files.log(fp::RequestOperation::kLeaderlessReadInode).size(), 1u);

  // The name goes as raw bytes, with 6 being the length of "user.k" without a terminator.
  auto value = run(network.get_extended_attribute(
      InodeIdV1{file}, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("user.k"), 6),
      std::nullopt));
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(std::string((*value)->begin(), (*value)->end()), "v");
  std::set<client::XattrName> names;
  ASSERT_TRUE(run(network.list_extended_attributes(InodeIdV1{file}, names, std::nullopt)));
  EXPECT_EQ(names.size(), 1u);

  auto both = run(network.lookup_inode_with_readdir(InodeIdV1{dir}, DirectoryEntryName("f"), std::nullopt));
  ASSERT_TRUE(both) << debug(both.error());
  ASSERT_TRUE(both->first && both->second);
  EXPECT_EQ(both->first->inode_id, InodeIdV1{file});
  ASSERT_EQ(both->second->entries_size(), 3);  // ".", ".." and f
  EXPECT_EQ(both->second->entries(2).name(), "f");
}

TEST_F(InProcessServiceTest, FailureStatusesBecomeTheProductsErrors) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "x"); });
  const InodeId theirs = edit([](DiskModel& m) {
    const InodeId id = m.add_directory(kRootInode, "theirs");
    m.grant_delegation(kOtherClient, id);
    return id;
  });
  const InodeId private_dir = edit([](DiskModel& m) {
    const InodeId id = m.add_directory(kRootInode, "private");
    // Mode 0700 leaves nothing for other users, so the lookup as uid 1000 below is refused.
    m.unchecked(id)->attributes.set_mode(0700);
    return id;
  });
  const UnixUserV1 stranger{1000, 1000};
  // Turns each outcome into one string: "ok" on success, otherwise the error's debug name.
  auto text = [](const auto& result) { return result ? std::string("ok") : debug(result.error()); };
  EXPECT_EQ(text(run(network.get_attributes(InodeIdV1{999}, std::nullopt))), "NoSuchFile");
  EXPECT_EQ(text(run(network.lookup_inode(InodeIdV1{file}, DirectoryEntryName("x"), std::nullopt))),
            "NotDirectory");
  EXPECT_EQ(text(run(network.lookup_inode(InodeIdV1{private_dir}, DirectoryEntryName("x"), stranger))),
            "InsufficientPermissions");
  EXPECT_EQ(text(run(network.read_inode(InodeIdV1{kRootInode}, 0, 1, ReadRoute::Leader, std::nullopt))),
            "IsADirectory");
  EXPECT_EQ(text(run(network.checkout(InodeIdV1{theirs}, CheckoutForce::Normal, std::nullopt))), "DelegationConflict");
  EXPECT_EQ(text(run(network.read_directory(InodeIdV1{kRootInode}, 3, 12345, std::nullopt))), "DirectoryModified");
  // "f" already exists under the root, so the conditional create is refused.
  EXPECT_EQ(text(run(network.conditional_create(InodeIdV1{kRootInode}, DirectoryEntryName("f"), InodeIdV1{5},
                                                ostrel_client::vfs::InodeAttributes{}, std::nullopt))),
            "FileExists");
  // Once the file is immutable, a commit that writes to it is refused. The commit error wraps the
  // status in its `error` field.
  ASSERT_EQ(text(run(network.set_immutable(InodeIdV1{file}))), "ok");
  std::vector<client::UnconditionalTransactionBatch> batches(1);
  batches[0].transactions.push_back(data(file, 0, 0, "y", 1));
  auto refused = run(network.commit_unconditional(batches, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug(refused.error().error), "ImmutableSubtreeConflict");
  // A read longer than the protocol allows never leaves the client.
  const std::size_t reads = files.log(fp::RequestOperation::kReadInode).size();
  // (1 << 20) + 1 is one byte over the read limit; the unchanged log count proves no request was
  // sent.
  EXPECT_EQ(text(run(network.read_inode(InodeIdV1{file}, 0, (1 << 20) + 1, ReadRoute::Leader, std::nullopt))),
            "InvalidArguments");
  EXPECT_EQ(files.log(fp::RequestOperation::kReadInode).size(), reads);
}

TEST_F(InProcessServiceTest, TheProductsCommitsReachTheModelAsItSendsThem) {
  const InodeId dir = edit([](DiskModel& m) { return m.add_directory(kRootInode, "d"); });
  auto reserved = run(network.reserve_inodes(2));
  ASSERT_TRUE(reserved);
  const InodeId first = reserved->first;
  std::vector<client::UnconditionalTransactionBatch> batches(2);
  // Batch 0 links the new inode into d and writes "hello". Batch 1 leaves bytes 5..7 as zeros and
  // writes "!" at 8, giving the 9 bytes checked below.
  batches[0].transactions.push_back(metadata(link_command(dir, "f", first, fp::File)));
  batches[0].transactions.push_back(data(first, 0, 0, "hello", 5));
  batches[1].transactions.push_back(data(first, 5, 3, "", 8));  // a whiteout after the data
  batches[1].transactions.push_back(data(first, 8, 0, "!", 9));
  auto nonces = run(network.commit_unconditional(batches, 1));
  ASSERT_TRUE(nonces) << debug(nonces.error());
  ASSERT_EQ(nonces->size(), 2u);
  // Nonces rise batch by batch, and the last one matches the server journal's current nonce.
  EXPECT_LT((*nonces)[0], (*nonces)[1]);
  EXPECT_EQ((*nonces)[1].nonce, files.journal_nonce());
  EXPECT_EQ(files.file_data(first), std::string("hello\0\0\0!", 9));
  const auto commits = files.log(TestFileServer::kCommit);
  ASSERT_EQ(commits.size(), 2u);  // one request per batch
  EXPECT_TRUE(commits[0].operation.commands(1).writedata().has_crc64());
  EXPECT_FALSE(commits[1].operation.commands(0).writedata().has_crc64());  // no data, no CRC
  // No mismatches means the server agreed with every CRC the client computed.
  EXPECT_EQ(files.crc_mismatches(), 0u);
}

TEST_F(InProcessServiceTest, TheHandshakeAnnouncesTheClientsDirectoryAndSizesTheSlots) {
  // The server's concurrency limit becomes the size of the client's slot pool, so 8 slots are
  // expected below.
  files.set_max_concurrent_operations(8);
  edit([](DiskModel& m) { return m.set_immutable(kOtherClient, m.add_directory(kRootInode, "frozen")); });
  auto delegations = std::make_shared<RecordedDelegations>();
  auto directory = std::make_shared<sollan_common::sync::Mutex<std::optional<InodeIdV1>>>();
  auto [leaderless, leaderless_watch] = ostrel_client::leaderless::make_switch();
  InProcessNetwork mine =
      make_in_process_network(files, InProcessServiceOptions{.client_id = 77,
                                                             .delegation_manager = delegations,
                                                             .client_directory = directory,
                                                             .leaderless = leaderless});
  // Session 0 before any request shows the connection and handshake wait for the first call.
  EXPECT_EQ(mine.transport()->session(), 0u);
  ASSERT_TRUE(run(mine.get_attributes(InodeIdV1{kRootInode}, std::nullopt)));

  // During the handshake the server gives client 77 its own directory. The client stores it in the
  // shared mutex, notes it as delegated, and the server records the delegation to 77.
  const InodeId client_directory = *files.snapshot().client_directory(77);
  EXPECT_EQ(*directory->lock(), InodeIdV1{client_directory});
  EXPECT_THAT(delegations->noted, ElementsAre(client_directory));
  EXPECT_EQ(files.delegations().at(client_directory), 77u);
  EXPECT_EQ(mine.slot_pool()->total_slots(), 8u);
  EXPECT_TRUE(leaderless_watch.borrow());
  const auto mounts = files.mount_requests();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].client_id(), 77u);
  EXPECT_EQ(mounts[0].protocol_version(), 2u);

  // A new connection shakes hands again, under a new session.
  const std::uint64_t session = mine.transport()->session();
  // After a reconnect, the next request must repeat the mount, and the server logs it under the
  // new session.
  mine.transport()->reconnect();
  ASSERT_TRUE(run(mine.get_attributes(InodeIdV1{kRootInode}, std::nullopt)));
  EXPECT_EQ(files.mount_requests().size(), 2u);
  EXPECT_NE(mine.transport()->session(), session);
  EXPECT_EQ(files.log().back().session, mine.transport()->session());
}

TEST_F(InProcessServiceTest, TheProductRetriesWhatTheServerAsksItToRetry) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "0123"); });
  // One refused mount and three timeouts are all retried, so one handshake is answered and four
  // get-attributes requests are logged. The CRC mismatch makes the commit go out a second time.
  files.fail_next(TestFileServer::kMount, fp::ServerError);
  files.fail_next(fp::RequestOperation::kGetAttributes, fp::Timeout, 3);
  files.fail_next(TestFileServer::kCommit, fp::CrcMismatch);
  ASSERT_TRUE(run(network.get_attributes(InodeIdV1{file}, std::nullopt)));
  EXPECT_EQ(files.mount_requests().size(), 2u);  // the refused handshake, then one that was answered
  EXPECT_EQ(files.log(fp::RequestOperation::kGetAttributes).size(), 4u);

  std::vector<client::UnconditionalTransactionBatch> batches(1);
  batches[0].transactions.push_back(data(file, 0, 0, "ab", 4));
  ASSERT_TRUE(run(network.commit_unconditional(batches, 1)));
  EXPECT_EQ(files.log(TestFileServer::kCommit).size(), 2u);  // sent again, with its data
  // "ab" over the first two bytes of "0123", with the size kept at 4.
  EXPECT_EQ(files.file_data(file), "ab23");
}

TEST_F(InProcessServiceTest, AnOwnedServiceClientIsBuiltOverTheServerAsOverTheProducts) {
  client::OwnedOstrelServiceClient service = make_in_process_service(files, {.client_id = 5});
  client::OwnedOstrelServiceClient copy = service;  // what the file-system layer hands its tasks
  // Both copies draw from one reservation sequence, so the second range starts 10 after the first.
  auto first = run(service->reserve_inodes(10));
  auto second = run(copy->reserve_inodes(10));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->first, first->first + 10);
  ASSERT_TRUE(run(copy->checkout(InodeIdV1{kRootInode}, CheckoutForce::Normal, std::nullopt)));
  // The checkout through the copy delegates the root to client 5.
  EXPECT_EQ(files.delegations().at(kRootInode), 5u);
  EXPECT_EQ(files.mount_requests().size(), 1u);  // copies share the connection
}

}  // namespace
}  // namespace ostrel_test_support::testing
