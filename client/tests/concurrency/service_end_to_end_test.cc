// The whole service layer over loopback sockets: the client network assembled as the binding assembles
// it, talking to the test data server (with its in-memory file system), directly or through the test
// mount server with a token.

#include <fmt/chrono.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.h"
#include "ostrel_client/cache/cache_builder.h"
#include "ostrel_client/cache/cache_hints.h"
#include "ostrel_client/service/network/client_network.h"
#include "ostrel_client/user_agent.h"
#include "ostrel_client/version.h"
#include "ostrel_test_support/data_server.h"
#include "ostrel_test_support/eventually.h"
#include "ostrel_test_support/file_server.h"
#include "service_fixture.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::service::network {
namespace {

using namespace service::testing;
using namespace std::chrono_literals;
using client::ReadRoute;
using ostrel_test_support::eventually;
using ostrel_test_support::TestDataServer;
using ostrel_test_support::TestFileServer;
using sollan_common::debug::debug;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;
namespace mpsc = sollan_common::async::mpsc;

class NoDelegations final : public DelegationNotes {
 public:
  void note_active_delegation_from_server(InodeIdV1) override {}
};

constexpr std::uint64_t kFile = 100;
// A patterned buffer of 1 << 20 = 1,048,576 bytes, stored as the file kFile and compared byte for
// byte after every read.
const std::string kContent = ostrel_test_support::pattern_bytes(0, 1 << 20);

// A data server with a file of 1 MiB under the root.
struct DataSite {
  // The file is added before serve() hands the file system to the server, so the first lookup
  // already finds it.
  DataSite() {
    files.add_file(TestFileServer::kRoot, "big.bin", kFile, kContent);
    files.serve(server);
  }
  // The server's endpoint text is parsed into the address that direct connections use; value()
  // throws if it does not parse, so a test stops before it connects anywhere.
  resolver::SocketAddress address() const {
    return resolver::parse_socket_address(server.endpoint()).value();
  }

  TestDataServer server;
  TestFileServer files;
};

// The binding's assembly, on the mount fixture's runtime. The network goes before the runtime; the copies
// its tasks hold go with the runtime.
struct Client {
  explicit Client(AuthFixture& auth) : auth(auth) {}
  // The network is reset explicitly before any member is destroyed, so it ends before
  // failures_sender goes and while the fixture's runtime still runs its tasks.
  ~Client() { network.reset(); }

  // A fresh failure channel is made on each call: the receiver goes into the network's arguments
  // and the sender is kept in failures_sender. A network that cannot be built becomes a
  // runtime_error carrying its debug text, so the test stops at once.
  ClientNetwork& connect(ConnectionType type) {
    auto [sender, failures] = mpsc::unbounded_channel<filesystem_status::FailureNotification>();
    failures_sender.emplace(std::move(sender));
    auto made = get_client_network(
        auth.runtime->get_executor(),
        ClientNetworkArguments{
            .file_system_id = sollan_common::types::FileSystemId{0xab},
            .client_version = version::get_client_version(),
            .user_agent = std::string(user_agent::USER_AGENT),
            .host_name = user_agent::get_hostname(),
            .delegation_manager = std::make_shared<NoDelegations>(),
            .cache = std::make_shared<cache::CacheHints>(
                cache::CacheBuilder{}.build(InodeIdV1{1}, filesystem_status::FileSystemStatus::create().first)),
            .connection_type = std::move(type),
            .tls_server_name = std::nullopt,
            .endpoint_changes = auth.changes.second,
            .failure_notifications = std::move(failures),
            .context_factory = *sollan_common::context::ContextFactory::create(
                std::nullopt, std::nullopt,
                *sollan_common::context::InstanceTags::create("svc", "hst", "st.pr.re.ce")),
            .leaderless = auth.switch_pair.first,
            .client_directory_inode_id =
                std::make_shared<sollan_common::sync::Mutex<std::optional<InodeIdV1>>>(),
        });
    if (!made) throw std::runtime_error(debug(made.error()));
    network.emplace(std::move(*made));
    return *network;
  }

  // Blocks the test thread until the awaitable has finished on the fixture's runtime, and returns
  // its result.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return auth.on_runtime(std::move(body));
  }

  AuthFixture& auth;
  std::optional<ClientNetwork> network;
  // Kept, so that the failure-report task waits for reports until the network ends it.
  std::optional<mpsc::UnboundedSender<filesystem_status::FailureNotification>> failures_sender;
};

// A lookup, a read of 1 MiB and a commit with data, checked against the server's file system.
void lookup_read_and_commit(Client& client, DataSite& site) {
  // The network must have been made by connect() first; this dereferences it without a check.
  ClientNetwork& network = *client.network;
  auto lookup = client.run(
      network.lookup_inode(InodeIdV1{TestFileServer::kRoot}, DirectoryEntryName("big.bin"), std::nullopt));
  // The outer check is for a transport or server error, the inner one (next line) for a name that
  // was not found; both must pass before the entry is read.
  ASSERT_TRUE(lookup) << debug(lookup.error());
  ASSERT_TRUE(*lookup);
  EXPECT_EQ((*lookup)->inode_id, InodeIdV1{kFile});
  EXPECT_EQ((*lookup)->attributes->size, kContent.size());

  // The whole 1 MiB is read from offset 0 through the leader route and compared with kContent.
  auto read = client.run(network.read_inode(InodeIdV1{kFile}, 0, 1 << 20, ReadRoute::Leader, std::nullopt));
  ASSERT_TRUE(read) << debug(read.error());
  EXPECT_TRUE(std::string(read->get().begin(), read->get().end()) == kContent);

  const std::string written = "written through a commit";
  // One batch holding one data transaction: the 24 bytes of `written` placed at offset 4096 in
  // kFile, with their pages built by page_chain.
  std::vector<client::UnconditionalTransactionBatch> batches(1);
  batches[0].transactions.push_back({client::UnconditionalTransaction::Data{
      nullptr, vfs::RequestNonce{1}, std::nullopt,
      client::SerializableWriteFileData{InodeIdV1{kFile}, sollan_common::types::FileOffset{4096},
                                        kContent.size(), 0, written.size()},
      page_chain(written)}});
  // The journal nonce is taken before the commit, so the nonce that comes back can be shown to be
  // newer than anything the server had logged.
  const std::uint64_t before = site.files.journal_nonce();
  auto nonces = client.run(network.commit_unconditional(batches, 1));
  ASSERT_TRUE(nonces) << debug(nonces.error());
  ASSERT_EQ(nonces->size(), 1u);
  EXPECT_GT((*nonces)[0].nonce, before);
  EXPECT_EQ(site.files.crc_mismatches(), 0u);
  const auto operations = site.files.operations();
  ASSERT_FALSE(operations.empty());
  ASSERT_EQ(operations.back().commands_size(), 1);
  // The write command in the server's last logged operation must carry a CRC-64, and
  // crc_mismatches() above shows it matched.
  EXPECT_TRUE(operations.back().commands(0).writedata().has_crc64());  // the server checked it
  const std::string data = site.files.file_data(kFile).value();
  // The write lies inside the file (4096 + 24 < 1,048,576), so those bytes change and the size
  // stays at 1 MiB.
  EXPECT_EQ(data.substr(4096, written.size()), written);
  EXPECT_EQ(data.size(), kContent.size());
}

// Without a mount server there is no auth client. A single congestion window is expected, whose
// debug text must match exactly.
TEST(ServiceEndToEnd, DirectConnectionToTheDataServer) {
  DataSite site;
  AuthFixture auth;
  Client client(auth);
  ClientNetwork& network = client.connect(ConnectionType::direct(site.address()));
  EXPECT_FALSE(network.auth_client());
  lookup_read_and_commit(client, site);
  const auto windows = network.congestion_windows()->windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(debug(windows[0].second), "DynamicAsyncCongestionWindow[sfp_0, (1, 64)]");

  const auto mounts = site.files.mount_requests();
  ASSERT_EQ(mounts.size(), 1u);  // one connection, one handshake
  // A direct connection has no endpoint answer to forward, so the handshake's endpoint_response is
  // empty.
  EXPECT_EQ(mounts[0].endpoint_response(), "");
  EXPECT_EQ(mounts[0].file_system_id(), 0xabu);
  EXPECT_EQ(mounts[0].protocol_version(), 2u);
  EXPECT_EQ(mounts[0].client_version(), 800u);
  EXPECT_EQ(mounts[0].user_agent(), "ostrel-node/0.1");
  EXPECT_EQ(mounts[0].host_name(), user_agent::get_hostname());
  // Only non-zero is required of the client id; its value is not fixed.
  EXPECT_NE(mounts[0].client_id(), 0u);
}

// Builds a mount server answer that sends clients to loopback at this site's port.
ostrel_test_support::MountAnswer answer_for(const DataSite& site) {
  ostrel_test_support::MountAnswer answer;
  answer.endpoint = "127.0.0.1";
  answer.endpoint_port = std::to_string(site.server.port());
  return answer;
}

TEST(ServiceEndToEnd, AuthenticatedConnectionThroughTheMountServer) {
  DataSite site;
  AuthFixture auth(answer_for(site));
  Client client(auth);
  auto auth_client = auth.create();
  client.connect(ConnectionType::authenticated(auth_client));
  lookup_read_and_commit(client, site);

  const auto mounts = site.files.mount_requests();
  ASSERT_EQ(mounts.size(), 1u);
  // The handshake forwards the endpoint response the auth client cached, which holds a "Signature"
  // field. The mount server's first request must carry the "TOKEN" text.
  EXPECT_EQ(mounts[0].endpoint_response(), auth_client.try_get_cached_endpoint()->endpoint_response);
  EXPECT_NE(mounts[0].endpoint_response().find("\"Signature\""), std::string::npos);
  EXPECT_NE(auth.server.requests().at(0).find("\"TOKEN\""), std::string::npos);
}

// The server admits 8 concurrent operations. The first get_attributes opens the connection, and
// with it the pool's total becomes 8 slots.
TEST(ServiceEndToEnd, ConcurrentRequestsShareTheSlotsTheServerAdmits) {
  DataSite site;
  file_protocol::MountResponse mount;
  mount.set_max_concurrent_operations(8);
  site.files.set_mount_response(mount);
  AuthFixture auth;
  Client client(auth);
  ClientNetwork& network = client.connect(ConnectionType::direct(site.address()));
  ASSERT_TRUE(client.run(network.get_attributes(InodeIdV1{kFile}, std::nullopt)));
  ASSERT_EQ(network.slot_pool()->total_slots(), 8u);

  std::vector<std::future<client::Result<std::pair<vfs::InodeAttributes, vfs::JournalNonce>>::value_type>>
      pending;
  // 200 requests are spawned at once, far more than the 8 slots, so most of them wait for a slot
  // to come free.
  for (int i = 0; i < 200; ++i) {
    pending.push_back(ostrel_test_support::spawn_on(*auth.runtime,
                                                    network.get_attributes(InodeIdV1{kFile}, std::nullopt)));
  }
  for (auto& result : pending) {
    auto answer = result.get();
    ASSERT_TRUE(answer) << debug(answer.error());
  }
  const auto operations = site.files.operations();
  // The file server logs 201 operations: the first request plus the 200 spawned ones. Each after
  // the first must use a slot id below 8, and all 8 slots are free once every request has ended.
  ASSERT_EQ(operations.size(), 201u);
  for (std::size_t i = 1; i < operations.size(); ++i) EXPECT_LT(operations[i].slot_id(), 8u);
  EXPECT_EQ(network.slot_pool()->free_slots().size(), 8u);
}

TEST(ServiceEndToEnd, AMountServerThatRefusesForGoodFailsTheRequestAtOnce) {
  DataSite site;
  // A stale answer: the handshake of the first connection asks the mount server again.
  AuthFixture auth(stale_answer(answer_for(site)));
  Client client(auth);
  ClientNetwork& network = client.connect(ConnectionType::authenticated(auth.create()));
  // The mount server's next answer is a refusal, and the stale cached answer makes the first
  // handshake ask for one.
  auth.server.enqueue(refusal("disk deleted"));
  auto pending = ostrel_test_support::spawn_on(*auth.runtime,
                                               network.get_attributes(InodeIdV1{kFile}, std::nullopt));
  // Retrying the open would take the request's whole deadline, and the request would then be sent again.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto refused = pending.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug(refused.error()),
            "ServerError(\"Failed to send getattr request: InitializationError(disk deleted)\")");
  // The refused open never reached the data server, so it logged no mount request.
  EXPECT_TRUE(site.files.mount_requests().empty());

  // Nothing of the refused connection is kept: once the mount server answers again, requests go through.
  auto later = client.run(network.get_attributes(InodeIdV1{kFile}, std::nullopt));
  ASSERT_TRUE(later) << debug(later.error());
  EXPECT_EQ(site.files.mount_requests().size(), 1u);
}

TEST(ServiceEndToEnd, AnEndpointChangeClosesTheConnectionsToTheOldEndpoint) {
  DataSite first;
  DataSite second;
  AuthFixture auth(answer_for(first));
  Client client(auth);
  auto auth_client = auth.create();
  ClientNetwork& network = client.connect(ConnectionType::authenticated(auth_client));
  ASSERT_TRUE(client.run(network.get_attributes(InodeIdV1{kFile}, std::nullopt)));
  // Exactly one connection is open to the first endpoint before the switch.
  ASSERT_EQ(first.server.open_connections(), 1u);

  auth.server.switch_endpoint("127.0.0.1", std::to_string(second.server.port()));
  // The refresh runs once, without retries, and must pick up the switched endpoint; the connection
  // to the first server then closes in the background, hence eventually().
  ASSERT_TRUE(client.run(auth_client.refresh_endpoint_no_retry()));
  EXPECT_TRUE(eventually([&] { return first.server.open_connections() == 0; }));

  ASSERT_TRUE(client.run(network.get_attributes(InodeIdV1{kFile}, std::nullopt)));
  // Each server saw one request: the first before the switch, the second after it.
  EXPECT_EQ(second.server.requests().size(), 1u);
  EXPECT_EQ(first.server.requests().size(), 1u);
}

TEST(ServiceEndToEnd, AFileSystemNoLongerOwnedMovesToTheRefreshedEndpoint) {
  DataSite first;
  DataSite second;
  // Answers that are already stale: every handshake and every refresh asks the mount server again.
  auto answer = answer_for(first);
  // An expiry one minute in the past, written as an ISO-8601 UTC time with whole seconds, so the
  // cached answer is always stale.
  answer.expiry = fmt::format(
      "{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1min));
  AuthFixture auth(answer);
  Client client(auth);
  ClientNetwork& network = client.connect(ConnectionType::authenticated(auth.create()));
  ASSERT_TRUE(client.run(network.get_attributes(InodeIdV1{kFile}, std::nullopt)));

  // The first server now answers get_attributes with FilesystemUnowned, and the mount server is
  // pointed at the second before the request is sent.
  first.files.fail_next(file_protocol::RequestOperation::kGetAttributes, file_protocol::FilesystemUnowned,
                        1000);
  auth.server.switch_endpoint("127.0.0.1", std::to_string(second.server.port()));
  sollan_common::log::LogCapture capture("ostrel_client::service::network=warn");
  auto moved = client.run(network.get_attributes(InodeIdV1{kFile}, std::nullopt));
  ASSERT_TRUE(moved) << debug(moved.error());
  // The retried request reaches the second server once, and a warning is logged at the network's
  // target.
  EXPECT_EQ(second.files.operations().size(), 1u);
  EXPECT_THAT(capture.messages(),
              ::testing::Contains("File system unowned, refreshing endpoint and retrying"));
}

// The lines of the task boundary for tasks that ended by being aborted.
std::size_t aborted_tasks(const sollan_common::log::LogCapture& capture) {
  // Only lines from the spawn target are counted, and only those ending in " cancelled".
  const auto lines = capture.messages("sollan_common::async::spawn");
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string& line) { return line.ends_with(" cancelled"); }));
}

TEST(ServiceEndToEnd, ShutdownOrDroppingTheNetworkEndsEveryTaskAndClosesEverySocket) {
  const struct {
    std::string name;
    bool authenticated;
    bool shut_down;
  } cases[] = {
      {"direct, shut down", false, true},
      {"through the mount server, shut down", true, true},
      {"through the mount server, dropped", true, false},
  };
  // Each case builds its own site, auth fixture, log capture and client, so no task or socket
  // carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataSite site;
    AuthFixture auth(answer_for(site));
    sollan_common::log::LogCapture capture("sollan_common::async::spawn=debug");
    Client client(auth);
    ClientNetwork& network = client.connect(c.authenticated ? ConnectionType::authenticated(auth.create())
                                                            : ConnectionType::direct(site.address()));
    const bool answered = client.run(network.get_attributes(InodeIdV1{kFile}, std::nullopt)).has_value();
    const std::size_t connections = site.server.open_connections();
    const std::size_t aborted = aborted_tasks(capture);
    EXPECT_TRUE(answered);
    EXPECT_EQ(connections, 1u);
    EXPECT_EQ(aborted, 0u);
    // When the checks on the starting state fail, the rest of the case is skipped, because its
    // counts of tasks and connections would be meaningless.
    if (!answered || connections != 1 || aborted != 0) continue;
    // The three tasks of the network, and the refresh task of its authentication client.
    const std::size_t tasks = c.authenticated ? 4 : 3;
    // A weak pointer watches the transport without keeping it alive, so expired() shows whether
    // anything else still holds it.
    std::weak_ptr<ServiceNetworkClient> transport = network.transport();

    if (c.shut_down) {
      // A request that the server never answers does not hold the shut-down up: it fails.
      site.server.enqueue(ostrel_test_support::Reply::silence());
      auto in_flight = ostrel_test_support::spawn_on(*auth.runtime,
                                                     network.get_attributes(InodeIdV1{kFile}, std::nullopt));
      // Two requests means the first get_attributes and the silenced one, so the shutdown starts
      // only after the second has been sent.
      const bool sent = site.server.wait_for_requests(2);
      EXPECT_TRUE(sent);
      if (!sent) continue;
      const auto start = std::chrono::steady_clock::now();
      client.run(network.shutdown());
      // The shutdown must end within 2 s, well before the silenced request's deadline, and must
      // abort each of the network's tasks.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      EXPECT_EQ(aborted_tasks(capture), tasks);
      const std::string refusal =
          "ServerError(\"Failed to send getattr request: InternalError(Network client is shut down)\")";
      auto failed = in_flight.get();
      EXPECT_FALSE(failed);
      // The error text is checked only when the request failed; otherwise the EXPECT_FALSE above
      // has already reported it.
      if (!failed) {
        EXPECT_EQ(debug(failed.error()), refusal);
      }
      // A request made after the shutdown fails with the same refusal at once.
      auto refused = client.run(network.get_attributes(InodeIdV1{kFile}, std::nullopt));
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_EQ(debug(refused.error()), refusal);
      }
      // Nothing but this handle holds the transport: no task of the network runs any more.
      client.network.reset();
      EXPECT_TRUE(transport.expired());
    } else {
      client.network.reset();
      // Dropping the network aborts its tasks asynchronously, so the expired transport and the
      // cancelled count are polled together.
      EXPECT_TRUE(eventually([&] { return transport.expired() && aborted_tasks(capture) == tasks; }));
    }
    // Every socket to the data server must close, and the file system keeps one logged operation
    // in every case.
    EXPECT_TRUE(eventually([&] { return site.server.open_connections() == 0; }));
    EXPECT_EQ(site.files.operations().size(), 1u);
  }
}

}  // namespace
}  // namespace ostrel_client::service::network
