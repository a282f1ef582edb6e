// The product's client network, assembled as the binding assembles it, driving the file server over
// loopback sockets: through a test data server, and through the standalone server's program with TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "file_server_fixture.h"
#include "ostrel_client/service/network/client_network.h"
#include "ostrel_test_support/data_server.h"
#include "ostrel_test_support/in_process_service.h"
#include "ostrel_test_support/run.h"
#include "ostrel_test_support/server_program.h"
#include "ostrel_test_support/test_certificates.h"
#include "sollan_common/async/broadcast.h"
#include "sollan_common/async/channel.h"
#include "sollan_common/debug.h"

namespace ostrel_test_support::testing {
namespace {

namespace network = ostrel_client::service::network;
using ostrel_client::service::client::CheckoutForce;
using ostrel_client::service::client::ReadRoute;
using sollan_common::debug::debug;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;

// The binding's assembly of a client network to one address. The network goes before the runtime; the
// copies its tasks hold go with the runtime.
struct WireClient {
  WireClient(std::uint16_t port, std::optional<std::string> tls_name = std::nullopt,
             std::shared_ptr<const sollan_common::network::TlsClientConfig> tls = nullptr) {
    auto [failures_sender, failures] = sollan_common::async::mpsc::unbounded_channel<
        ostrel_client::filesystem_status::FailureNotification>();
    // The network gets the receiving end of `changes` and shares `directory` with this struct, so
    // a test can read the client directory the network stores there. The address text is parsed
    // and dereferenced on the spot.
    auto made = network::get_client_network(
        runtime.get_executor(),
        network::ClientNetworkArguments{
            .file_system_id = sollan_common::types::FileSystemId{0xab},
            .user_agent = "ostrel-test",
            .host_name = "wire",
            .attachment_blocks = 2,  // the product's 100 take a second and more to make
            .delegation_manager = ignored_delegation_notes(),
            .cache = ignored_hints(),
            .connection_type = network::ConnectionType::direct(
                *ostrel_client::resolver::parse_socket_address("127.0.0.1:" + std::to_string(port))),
            .tls_server_name = std::move(tls_name),
            .endpoint_changes = changes.second,
            .failure_notifications = std::move(failures),
            .context_factory = *sollan_common::context::ContextFactory::create(
                std::nullopt, std::nullopt,
                *sollan_common::context::InstanceTags::create("svc", "hst", "st.pr.re.ce")),
            .leaderless = ostrel_client::leaderless::make_switch().first,
            .client_directory_inode_id = directory,
            .tls_config = std::move(tls),
        });
    if (!made) throw std::runtime_error(debug(made.error()));
    // Held in an optional so the destructor can end it on its own, before any member goes.
    net.emplace(std::move(*made));
  }
  // The reset runs in the destructor body, ahead of every member's destruction, so the network
  // ends before the runtime whatever order the members are declared in.
  ~WireClient() { net.reset(); }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    // Blocks the calling thread until `body` finishes on this client's runtime, then hands back
    // its result.
    return run_on(runtime, std::move(body));
  }

  // Ends after the runtime, whose workers run the tasks that wait on it.
  std::pair<sollan_common::async::broadcast::Sender<ostrel_client::auth::AuthenticationState>,
            sollan_common::async::broadcast::Receiver<ostrel_client::auth::AuthenticationState>>
      changes = sollan_common::async::broadcast::channel<ostrel_client::auth::AuthenticationState>(10);
  // Shared with the network through the arguments; the first test reads the inode id stored here
  // after its first request and compares it with the server's.
  network::ClientDirectory directory = std::make_shared<sollan_common::sync::Mutex<std::optional<InodeIdV1>>>();
  sollan_common::runtime::Runtime runtime{2};
  std::optional<network::ClientNetwork> net;
};

class WireTest : public FileServerTest {
 protected:
  // Each test gets its own data server, handed to the fixture's `files`, so the tests can check in
  // `files` what the clients' requests did.
  WireTest() { files.serve(server); }

  TestDataServer server;
};

TEST_F(WireTest, TheProductsClientChangesTheTreeOverLoopback) {
  WireClient wire(server.port());
  network::ClientNetwork& net = *wire.net;
  // Three consecutive ids starting at `ids->first`, of which `dir` and `file` take the first two.
  // This first request also brings the single handshake counted just below.
  auto ids = wire.run(net.reserve_inodes(3));
  ASSERT_TRUE(ids) << debug(ids.error());
  const InodeId dir = ids->first;
  const InodeId file = dir + 1;
  ASSERT_EQ(files.mount_requests().size(), 1u);
  // The directory the network stored equals the server's directory for the client id carried by
  // that mount request.
  EXPECT_EQ(*wire.directory->lock(),
            InodeIdV1{*files.snapshot().client_directory(files.mount_requests().front().client_id())});

  auto created =
      wire.run(net.conditional_create(InodeIdV1{kRootInode}, DirectoryEntryName("work"), InodeIdV1{dir},
                                      ostrel_client::vfs::InodeAttributes::from_wire(
                                          new_attributes(dir, fp::Directory, kRootInode, "work", 0755)),
                                      std::nullopt));
  ASSERT_TRUE(created) << debug(created.error());
  // The checkout comes before the commits; the last check of the test finds the delegation of
  // `dir` held by this client's id.
  ASSERT_TRUE(wire.run(net.checkout(InodeIdV1{dir}, CheckoutForce::Normal, std::nullopt)));

  std::vector<service::client::UnconditionalTransactionBatch> batches(2);
  batches[0].transactions.push_back(metadata(link_command(dir, "draft", file, fp::File)));
  batches[0].transactions.push_back(metadata(set_xattr_command(file, "user.state", "draft")));
  batches[1].transactions.push_back(metadata(rename_command(dir, "draft", dir, "final", file, fp::File)));
  // Both batches go in one call; the nonce returned for the last one matches the server's journal
  // nonce afterwards.
  auto nonces = wire.run(net.commit_unconditional(batches, 1));
  ASSERT_TRUE(nonces) << debug(nonces.error());
  EXPECT_EQ(nonces->back().nonce, files.journal_nonce());

  // One call answers both the lookup and the listing: `first` is the entry found, `second` the
  // directory's listing.
  auto listed =
      wire.run(net.lookup_inode_with_readdir(InodeIdV1{dir}, DirectoryEntryName("final"), std::nullopt));
  ASSERT_TRUE(listed) << debug(listed.error());
  ASSERT_TRUE(listed->first);
  EXPECT_EQ(listed->first->inode_id, InodeIdV1{file});
  ASSERT_EQ(listed->second->entries_size(), 3);
  EXPECT_EQ(listed->second->entries(2).name(), "final");
  // Only `final` remains under /work, so the second batch's rename took `draft` away. The size is
  // 0 because nothing wrote to the file.
  EXPECT_EQ(files.snapshot().tree("/work"), "/work Directory 4096\n/work/final File 0\n");
  // The first logged operation is this client's mount, so its client id is the one holding the
  // delegation the checkout asked for.
  EXPECT_EQ(files.delegations().at(dir), files.log().front().operation.mountrequest().client_id());
}

TEST_F(WireTest, RequestsHeldAtTheServerWaitOnTheWireUntilReleased) {
  const InodeId file = edit([](DiskModel& m) { return m.add_file(kRootInode, "f", ""); });
  WireClient wire(server.port());
  network::ClientNetwork& net = *wire.net;
  // A first request completes the connection and handshake before anything is held, so the hold
  // catches only the checkin.
  ASSERT_TRUE(wire.run(net.get_attributes(InodeIdV1{file}, std::nullopt)));  // connected
  files.hold(fp::RequestOperation::kCheckinAllDelegations);
  auto held = spawn_on(wire.runtime, net.checkin_all());
  // Waits until one checkin request has reached the hold; until it is released, the future from
  // `spawn_on` stays unready.
  ASSERT_TRUE(files.wait_for_held(fp::RequestOperation::kCheckinAllDelegations, 1));
  // The server serves another client meanwhile (this one's congestion window, one request at first, is
  // taken).
  WireClient other(server.port());
  // A second client, with its own connection and handshake, gets its answer while the first one
  // waits.
  ASSERT_TRUE(other.run(other.net->get_attributes(InodeIdV1{file}, std::nullopt)));
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(files.delegations().size(), 2u);  // each client's own directory, this one's not yet given back
  files.release(fp::RequestOperation::kCheckinAllDelegations);
  auto count = held.get();
  ASSERT_TRUE(count) << debug(count.error());
  EXPECT_EQ(*count, 1u);  // its own directory: the other client's handshake took nothing of it
  // After the release only one delegation is left, the other client's own directory.
  EXPECT_EQ(files.delegations().size(), 1u);
}

TEST(ServerProgramOverTls, TheProgramServesItsSeededTreeOverTls) {
  const TestCertificateAuthority authority;
  const IssuedCertificate issued = authority.issue({"data.test"}, {"127.0.0.1"});
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("ostrel-test-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  auto write = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed before the path is returned.
    std::ofstream(directory / name, std::ios::binary) << text;
    return (directory / name).string();
  };
  ServerProgramOptions options;
  options.tls_certificate_path = write("cert.pem", issued.certificate_pem);
  options.tls_key_path = write("key.pem", issued.private_key_pem);
  options.seed_path = write("tree.json", R"({"docs": {"a.txt": "hello"}})");
  auto program = ServerProgram::start(options);
  // The files are removed before the result is checked, so the directory goes even when the start
  // fails.
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ((*program)->listening_line(),
            "ostrel-test-server listening on 127.0.0.1 port " + std::to_string((*program)->port()));

  // Connects over TLS using the server name the certificate was issued for, with the authority's
  // certificate as its root.
  WireClient wire((*program)->port(), "data.test",
                  sollan_common::network::TlsClientConfig::create_with_roots(authority.certificate_pem()));
  // The inode id comes from the program's own model, not from the wire.
  const InodeId docs = *(*program)->files().snapshot().resolve("/docs");
  auto found = wire.run(wire.net->lookup_inode(InodeIdV1{docs}, DirectoryEntryName("a.txt"), std::nullopt));
  // Both levels must hold: the outer value is the call's result and the inner one the entry found.
  ASSERT_TRUE(found && *found);
  // Asks for 100 bytes at offset 0; the answer holds only the file's 5 bytes.
  auto read = wire.run(wire.net->read_inode(*(*found)->inode_id, 0, 100, ReadRoute::Leader, std::nullopt));
  ASSERT_TRUE(read) << debug(read.error());
  EXPECT_EQ(std::string(read->get().begin(), read->get().end()), "hello");
  // Serving the reads left the program's model with no broken invariant.
  EXPECT_THAT((*program)->files().check_consistency(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ostrel_test_support::testing
