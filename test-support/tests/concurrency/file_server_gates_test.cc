// Gates of the file server with clients running on a runtime's workers: a held request waits, and holds
// the rest of its frame, until the test releases it, while other requests go on; two clients meet at one
// delegation in the order the test releases them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "file_server_fixture.h"
#include "ostrel_test_support/in_process_service.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_test_support::testing {
namespace {

using ostrel_client::service::client::CheckoutForce;
using sollan_common::debug::debug;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;

template <class T>
bool ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class GateTest : public FileServerTest {
 protected:
  sollan_common::runtime::Runtime runtime{2};
};

TEST_F(GateTest, AHeldRequestHoldsTheRestOfItsFrameWhileOtherRequestsGoOn) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", "x"); });
  InProcessNetwork network = make_in_process_network(files);
  files.hold(fp::RequestOperation::kReadDirectory);
  const DirectoryEntryName name("f");  // the operation reads it while it runs
  auto both = spawn_on(runtime, network.lookup_inode_with_readdir(InodeIdV1{kRootInode}, name, std::nullopt));
  ASSERT_TRUE(files.wait_for_held(fp::RequestOperation::kReadDirectory, 1));
  // The lookup before it in the frame was answered; the frame's answer waits for the listing. Another
  // client is served meanwhile (this one's congestion window, one request at first, is taken).
  EXPECT_EQ(files.log(fp::RequestOperation::kLookupInode).size(), 1u);
  EXPECT_TRUE(files.log(fp::RequestOperation::kReadDirectory).empty());
  InProcessNetwork other = make_in_process_network(files, {.client_id = 2});
  auto attributes = run_on(runtime, other.get_attributes(InodeIdV1{file}, std::nullopt));
  ASSERT_TRUE(attributes);
  EXPECT_FALSE(ready(both));

  EXPECT_EQ(files.release(fp::RequestOperation::kReadDirectory), 1u);
  auto answered = both.get();
  ASSERT_TRUE(answered) << debug(answered.error());
  EXPECT_TRUE(answered->first && answered->second);
  EXPECT_EQ(files.held(fp::RequestOperation::kReadDirectory), 0u);
}

TEST_F(GateTest, TwoClientsMeetAtADelegationInTheOrderTheTestReleasesThem) {
  const InodeId dir = edit([](DiskModel& m) { return m.add_directory(kRootInode, "d"); });
  InProcessNetwork first = make_in_process_network(files, {.client_id = 1});
  InProcessNetwork second = make_in_process_network(files, {.client_id = 2});
  files.hold(fp::RequestOperation::kCheckoutInodeSubtree);
  auto second_checkout = spawn_on(runtime, second.checkout(InodeIdV1{dir}, CheckoutForce::Normal, std::nullopt));
  ASSERT_TRUE(files.wait_for_held(fp::RequestOperation::kCheckoutInodeSubtree, 1));
  auto first_checkout = spawn_on(runtime, first.checkout(InodeIdV1{dir}, CheckoutForce::Normal, std::nullopt));
  ASSERT_TRUE(files.wait_for_held(fp::RequestOperation::kCheckoutInodeSubtree, 2));
  EXPECT_TRUE(files.delegations().count(dir) == 0);  // nothing applied while held

  files.open(fp::RequestOperation::kCheckoutInodeSubtree);
  auto granted = second_checkout.get();
  auto refused = first_checkout.get();
  EXPECT_TRUE(granted) << debug(granted.error());
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug(refused.error()), "DelegationConflict");
  EXPECT_EQ(files.delegations().at(dir), 2u);

  // Forced, the first client takes it; the second's changes under it are refused from then on.
  ASSERT_TRUE(run_on(runtime, first.checkout(InodeIdV1{dir}, CheckoutForce::Force, std::nullopt)));
  auto id = run_on(runtime, second.reserve_inodes(1));
  ASSERT_TRUE(id);
  auto created =
      run_on(runtime, second.conditional_create(InodeIdV1{dir}, DirectoryEntryName("n"), InodeIdV1{id->first},
                                                ostrel_client::vfs::InodeAttributes{}, std::nullopt));
  ASSERT_FALSE(created);
  EXPECT_EQ(debug(created.error()), "DelegationConflict");
}

TEST_F(GateTest, AHeldHandshakeKeepsEveryRequestOfTheConnectionWaiting) {
  InProcessNetwork network = make_in_process_network(files);
  files.hold(TestFileServer::kMount);
  auto first = spawn_on(runtime, network.get_attributes(InodeIdV1{kRootInode}, std::nullopt));
  auto second = spawn_on(runtime, network.get_attributes(InodeIdV1{kRootInode}, std::nullopt));
  ASSERT_TRUE(files.wait_for_held(TestFileServer::kMount, 1));
  EXPECT_TRUE(files.log().empty());
  EXPECT_FALSE(ready(first) || ready(second));
  files.open(TestFileServer::kMount);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(files.mount_requests().size(), 1u);  // one connection, one handshake
}

}  // namespace
}  // namespace ostrel_test_support::testing
