/*
 * Tests the network delegate that a transport uses to reach a file system. It maps each
 * `NetworkLocationId` to a socket address, either one direct address or the endpoints of a mount
 * server answer. It runs the mount handshake through a one-shot client and applies the mount
 * response. It also turns hints in unsolicited responses into cache inserts. `DelegateFixture`
 * owns the shared objects handed to every delegate built by `make()`: cache, delegation notes,
 * leaderless switch, client directory and slot pool. Tests therefore read a handshake's effects
 * from the fixture's fields. `RecordingCache` and `RecordingDelegations` record each call as text
 * or ids, and `FakeOneshot` records the handshake batch and deadline and returns the test's
 * answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_fixture.h"
#include "ostrel_client/service/network/delegate.h"
#include "service_fixture.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::service::network {
namespace {

using namespace service::testing;
using namespace std::chrono_literals;
using sollan_common::debug::debug;
using sollan_common::log::Level;
using sollan_common::log::LogCapture;
using sollan_common::types::InodeIdV1;
using ::testing::ElementsAre;

// Log target of the delegate, used to select which captured lines a test sees.
constexpr std::string_view kTarget = "ostrel_client::service::network";

// Records what the delegate stores in the cache, as text.
class RecordingCache final : public HintCache {
 public:
  // A 30 s time to live; `insert_inode` marks an entry "ttl" only when its expiry lies more than
  // 29 s and at most 30 s after the moment of insertion.
  std::chrono::nanoseconds ttl() const override { return 30s; }
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void insert_inode(InodeIdV1 inode, vfs::InodeType type, vfs::InodeAttributes attributes,
                    std::chrono::steady_clock::time_point expiration, vfs::JournalNonce nonce) override {
    const auto left = expiration - std::chrono::steady_clock::now();
    calls.push_back("inode " + debug(inode) + " " + debug(type) + " size=" + std::to_string(attributes.size) +
                    " " + debug(nonce) + (left > 29s && left <= 30s ? " ttl" : " wrong expiry"));
  }
  void try_insert_file_data(InodeIdV1 inode, sollan_common::types::FileOffset offset,
                            sollan_common::bytes::Bytes data) override {
    calls.push_back("data " + debug(inode) + " " + debug(offset) + " " +
                    std::string(data.begin(), data.end()));
  }
  void insert_directory_entry(InodeIdV1 parent, sollan_common::types::DirectoryEntryName name,
                              InodeIdV1 child) override {
    calls.push_back("entry " + debug(parent) + " " + debug(name) + " " + debug(child));
  }
  std::vector<std::string> calls;
};

class RecordingDelegations final : public DelegationNotes {
 public:
  // Keeps every inode noted, in call order, so duplicates would show.
  void note_active_delegation_from_server(InodeIdV1 inode) override { noted.push_back(inode); }
  std::vector<InodeIdV1> noted;
};

// The one-shot client of a new connection: records the handshake and answers from the test.
struct FakeOneshot {
  // Moved out by the first `send_request`; each fake is meant for one handshake.
  NetworkOutcome answer;
  std::vector<std::shared_ptr<const RequestBatch>> sent;
  std::optional<sollan_common::context::Deadline> deadline;

  // Keeps the batch and the deadline it was given so the test can check the mount request and its
  // timing.
  asio::awaitable<NetworkOutcome> send_request(NetworkLocationId, std::shared_ptr<const RequestBatch> batch,
                                               sollan_common::context::Deadline given) {
    sent.push_back(std::move(batch));
    deadline = given;
    co_return std::move(answer);
  }
};

struct DelegateFixture {
  std::shared_ptr<RecordingCache> cache = std::make_shared<RecordingCache>();
  std::shared_ptr<RecordingDelegations> delegations = std::make_shared<RecordingDelegations>();
  // The receiver half is read by tests to see whether a handshake switched leaderless reads on.
  std::pair<leaderless::Sender, leaderless::Receiver> switch_pair = leaderless::make_switch();
  ClientDirectory directory = std::make_shared<sollan_common::sync::Mutex<std::optional<InodeIdV1>>>();
  // The pool starts with 256 slots; a mount response may shrink it once.
  std::shared_ptr<SlotPool> pool = SlotPool::create(256);

  // Fixed identity parts: file system id 0xab shows up as 171 in the mount request, along with
  // client id 77 and client version 800.
  OstrelNetworkDelegate make(ConnectionType type) {
    return OstrelNetworkDelegate(OstrelNetworkDelegate::Parts{
        .user_agent = "ostrel-node/0.1",
        .host_name = "host-1",
        .extra_info = "",
        .connection_type = std::move(type),
        .cache = cache,
        .delegation_manager = delegations,
        .leaderless = switch_pair.first,
        .client_directory_inode_id = directory,
        .slot_pool = pool,
        .file_system_id = sollan_common::types::FileSystemId{0xab},
        .client_id = 77,
        .client_version = 800,
    });
  }
};

const auto kDirect = resolver::parse_socket_address("127.0.0.1:7000").value();

TEST(NetworkDelegate, ADirectConnectionUsesItsAddressForEveryLocationAndSendsNoEndpointLine) {
  DelegateFixture fixture;
  auto delegate = fixture.make(ConnectionType::direct(kDirect));
  // A direct connection returns its one address for any location id.
  EXPECT_EQ(run(delegate.get_location_address(NetworkLocationId{0})).value(), kDirect);
  EXPECT_EQ(run(delegate.get_location_address(NetworkLocationId{5})).value(), kDirect);

  // The handshake is answered with one plain Ok status message.
  FakeOneshot oneshot{received({message(status(0, file_protocol::Ok))})};
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(delegate.initialize_connection(NetworkLocationId{0}, oneshot)));
  ASSERT_EQ(oneshot.sent.size(), 1u);
  ASSERT_EQ(oneshot.sent[0]->size(), 1u);
  const auto& request = oneshot.sent[0]->at(0)->request;
  // A direct connection has no mount server answer, so `endpoint_response` is empty.
  EXPECT_EQ(
      debug(request),
      "RequestOperation { operation_id: 0, aux_id: None, requesting_user: None, slot_id: None, commands: [], "
      "request_data: Some(MountRequest(MountRequest { endpoint_response: [], file_system_id: 171, "
      "protocol_version: 2, user_agent: \"ostrel-node/0.1\", client_version: 800, client_id: 77, host_name: "
      "\"host-1\", extra_info: \"\" })) }");
  EXPECT_TRUE(oneshot.sent[0]->at(0)->attachments.empty());
  // The deadline must lie between MOUNT_DEADLINE after the call began and MOUNT_DEADLINE after it
  // returned, so it is taken at call time.
  EXPECT_GE(oneshot.deadline->deadline(), before + MOUNT_DEADLINE);
  EXPECT_LE(oneshot.deadline->deadline(), std::chrono::steady_clock::now() + MOUNT_DEADLINE);
}

TEST(NetworkDelegate, AnAuthenticatedConnectionAddressesTheEndpointsOfTheMountServer) {
  ostrel_test_support::MountAnswer answer;
  answer.endpoint = "127.0.0.5";
  answer.endpoint_port = "9100";
  answer.read_endpoints = {{"127.0.0.5", "9101", "a"}, {"127.0.0.6", "9102", "b"}};
  AuthFixture auth(answer);
  DelegateFixture fixture;
  const auto client = auth.create();
  auto delegate = fixture.make(ConnectionType::authenticated(client));
  LogCapture capture(std::string(kTarget) + "=trace");
  // Location 0 uses the main endpoint, and location 1 uses `read_endpoints[1]`, with the location
  // id as the index; only that read-endpoint lookup is traced.
  EXPECT_EQ(resolver::to_string(run(delegate.get_location_address(NetworkLocationId{0})).value()),
            "127.0.0.5:9100");
  EXPECT_EQ(resolver::to_string(run(delegate.get_location_address(NetworkLocationId{1})).value()),
            "127.0.0.6:9102");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{
                "Using read endpoint 127.0.0.6:9102 for network_location_id=NetworkLocationId(1)"});
  // Location 2 is out of range for two read endpoints and fails as a connection failure.
  auto beyond = run(delegate.get_location_address(NetworkLocationId{2}));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(debug(beyond.error()),
            "ConnectionFailed(Invalid read endpoint index 2 with num_read_endpoints=2, likely a request sent "
            "before "
            "endpoint state refreshed)");

  // The handshake presents the mount server's answer line as it was read.
  FakeOneshot oneshot{received({message(status(0, file_protocol::Ok))})};
  ASSERT_TRUE(run(delegate.initialize_connection(NetworkLocationId{0}, oneshot)));
  const auto& mount = oneshot.sent[0]->at(0)->request.mountrequest();
  // The mount request carries the mount server's cached answer line unchanged, trailing newline
  // included.
  EXPECT_EQ(mount.endpoint_response(), client.try_get_cached_endpoint()->endpoint_response);
  EXPECT_TRUE(mount.endpoint_response().ends_with("\n"));
}

TEST(NetworkDelegate, AMountServerThatRefusesForGoodFailsTheHandshakeForGood) {
  // The stale answer makes the handshake ask the mount server again, and the queued refusal
  // answers that request.
  AuthFixture auth(stale_answer());
  DelegateFixture fixture;
  auto delegate = fixture.make(ConnectionType::authenticated(auth.create()));
  auth.server.enqueue(refusal("disk deleted"));
  FakeOneshot oneshot{received({message(status(0, file_protocol::Ok))})};
  auto result = auth.on_runtime(delegate.initialize_connection(NetworkLocationId{0}, oneshot));
  ASSERT_FALSE(result);
  // Not a transient kind: the transport fails the waiting requests instead of opening again.
  EXPECT_EQ(debug(result.error()), "InitializationError(disk deleted)");
  EXPECT_FALSE(result.error().is_transient());
  // The handshake stops before the one-shot client sends anything.
  EXPECT_TRUE(oneshot.sent.empty());
}

TEST(NetworkDelegate, AReadEndpointThatIsNoAddressLiteralFailsTheLookup) {
  ostrel_test_support::MountAnswer answer;
  answer.read_endpoints = {{"127.0.0.1", "9000", "a"}, {"data.example", "9102", "b"}, {"::1", "9103", "c"}};
  AuthFixture auth(answer);
  DelegateFixture fixture;
  auto delegate = fixture.make(ConnectionType::authenticated(auth.create()));
  // Locations 1 and 2 are both expected to be rejected with `NoSuchLocation`; location 0 is not
  // looked up.
  for (std::uint64_t location : {1, 2}) {
    SCOPED_TRACE("location " + std::to_string(location));
    auto address = run(delegate.get_location_address(NetworkLocationId{location}));
    EXPECT_FALSE(address);
    if (address) continue;
    EXPECT_EQ(address.error().kind(), NetworkError::Kind::NoSuchLocation);
    EXPECT_THAT(address.error().text(), ::testing::StartsWith("Invalid read endpoint address "));
  }
}

TEST(NetworkDelegate, EachHandshakeAnswerEitherFailsTheConnectionOrSucceeds) {
  const struct {
    std::string name;
    std::function<NetworkOutcome()> answer;
    std::string expected;
  } cases[] = {
      {"send failed", [] { return failed(NetworkError::connection_closed()); }, "ConnectionClosed"},
      {"no answer", [] { return unanswered(0xDEADBEEF); },
       "ConnectionFailed(Timed out waiting for server response to mount request)"},
      {"no message", [] { return received({}); },
       "ConnectionFailed(Received unexpected number of responses to mount request: 0)"},
      {"two messages",
       [] {
         return received({message(status(0, file_protocol::Ok)), message(status(0, file_protocol::Ok))});
       },
       "ConnectionFailed(Received unexpected number of responses to mount request: 2)"},
      {"refused", [] { return received({message(status(0, file_protocol::PermissionDenied))}); },
       "ConnectionFailed(Received unexpected mount response: PermissionDenied)"},
      {"a status this client does not know",
       [] { return received({message(status(0, static_cast<file_protocol::ResponseStatus>(99)))}); },
       "ConnectionFailed(Received unexpected mount response: 99)"},
      {"unsupported version",
       [] { return received({message(status(0, file_protocol::UnsupportedVersion))}); },
       "InitializationError(" + unsupported_version_text() + ")"},
      {"another kind of answer",
       [] {
         // An Ok answer of another response kind still completes the handshake.
         Response response = status(0, file_protocol::Ok);
         response.mutable_pingresponse();
         return received({message(response)});
       },
       "ok"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    DelegateFixture fixture;
    auto delegate = fixture.make(ConnectionType::direct(kDirect));
    // Only error-level lines are captured; of all cases, only the unsupported version logs one.
    LogCapture capture(std::string(kTarget) + "=error");
    FakeOneshot oneshot{test.answer()};
    auto result = run(delegate.initialize_connection(NetworkLocationId{0}, oneshot));
    EXPECT_EQ(result ? "ok" : debug(result.error()), test.expected);
    EXPECT_EQ(capture.messages().size(), test.name == "unsupported version" ? 1u : 0u);
    // None of these answers carries a mount response, so the directory stays unset and the pool
    // keeps 256 slots.
    EXPECT_FALSE(*fixture.directory->lock());
    EXPECT_EQ(fixture.pool->total_slots(), 256u);
  }
  EXPECT_EQ(
      unsupported_version_text(),
      "Client version is not supported by the server. Please install a newer version of the Ostrel client by "
      "running: curl -fsSL https://get.ostrel.cloud/install.sh | sh");
}

// Builds an Ok answer whose mount response is filled by `fill`.
NetworkOutcome mount_answer(const std::function<void(file_protocol::MountResponse&)>& fill) {
  Response response = status(0, file_protocol::Ok);
  fill(*response.mutable_mountresponse());
  return received({message(response)});
}

TEST(NetworkDelegate, TheMountResponseTurnsOnLeaderlessReadsRecordsTheDirectoryAndSizesThePoolOnce) {
  DelegateFixture fixture;
  auto delegate = fixture.make(ConnectionType::direct(kDirect));
  // An empty mount response changes nothing: no leaderless reads, no directory, no delegation
  // note, and the pool size stays.
  FakeOneshot empty{mount_answer([](auto&) {})};
  ASSERT_TRUE(run(delegate.initialize_connection(NetworkLocationId{0}, empty)));
  EXPECT_FALSE(fixture.switch_pair.second.borrow());
  EXPECT_FALSE(*fixture.directory->lock());
  EXPECT_TRUE(fixture.delegations->noted.empty());
  EXPECT_EQ(fixture.pool->total_slots(), 256u);

  LogCapture capture(std::string(kTarget) + "=trace");
  FakeOneshot full{mount_answer([](file_protocol::MountResponse& mount) {
    // An immutable subtree turns on leaderless reads, directory 12 is recorded and noted as a
    // delegation, and 32 slots shrink the pool from 256.
    mount.add_immutable_subtrees()->set_inode_id(9);
    mount.set_client_directory_inode_id(12);
    mount.set_max_concurrent_operations(32);
  })};
  ASSERT_TRUE(run(delegate.initialize_connection(NetworkLocationId{0}, full)));
  EXPECT_TRUE(fixture.switch_pair.second.borrow());
  EXPECT_EQ(*fixture.directory->lock(), InodeIdV1{12});
  EXPECT_THAT(fixture.delegations->noted, ElementsAre(InodeIdV1{12}));
  EXPECT_EQ(fixture.pool->total_slots(), 32u);

  // Every handshake applies its answer again: the latest directory wins, the pool keeps its first size.
  auto copy = delegate;
  FakeOneshot later{mount_answer([](file_protocol::MountResponse& mount) {
    mount.set_client_directory_inode_id(13);
    mount.set_max_concurrent_operations(64);
  })};
  ASSERT_TRUE(run(copy.initialize_connection(NetworkLocationId{1}, later)));
  EXPECT_EQ(*fixture.directory->lock(), InodeIdV1{13});
  // The second resize, from 32 to 64, is ignored and logged at trace level.
  EXPECT_EQ(fixture.pool->total_slots(), 32u);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Enabling leaderless reads for filesystem with preexisting immutable subtrees",
                "Ignore pool resize from 32 to 64"}));
}

// 4294967295 slots is a 26-byte answer: the pool must not build anything per slot, and it keeps no more
// than its named maximum.
TEST(NetworkDelegate, AHandshakeNamingTheLargestSlotCountCompletesAtOnceWithTheClampedPool) {
  DelegateFixture fixture;
  auto delegate = fixture.make(ConnectionType::direct(kDirect));
  LogCapture capture(std::string(kTarget) + "=warn");
  FakeOneshot answer{mount_answer(
      [](file_protocol::MountResponse& mount) { mount.set_max_concurrent_operations(4294967295u); })};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(delegate.initialize_connection(NetworkLocationId{0}, answer)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The pool is clamped to MAX_SLOTS, and all of those slots are free.
  EXPECT_EQ(fixture.pool->total_slots(), MAX_SLOTS);
  EXPECT_EQ(fixture.pool->free_count(), MAX_SLOTS);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Pool resize to 4294967295 clamped to the maximum of 65536 slots"});

  // Every later handshake announces the same number: the pool is already that size.
  FakeOneshot again{mount_answer(
      [](file_protocol::MountResponse& mount) { mount.set_max_concurrent_operations(4294967295u); })};
  ASSERT_TRUE(run(delegate.initialize_connection(NetworkLocationId{0}, again)));
  // Announcing the same size again logs no further warning.
  EXPECT_EQ(capture.messages().size(), 1u);
}

// A hint that names only its inode, with no hint data.
file_protocol::ResponseHint hint(std::uint64_t inode) {
  file_protocol::ResponseHint hint;
  hint.mutable_inode_location()->set_inode_id(inode);
  return hint;
}

TEST(NetworkDelegate, HintsOfUnsolicitedAnswersGoIntoTheCacheAndIncompleteOnesAreSkipped) {
  DelegateFixture fixture;
  auto delegate = fixture.make(ConnectionType::direct(kDirect));
  Response first = status(0, file_protocol::Ok);
  {
    // A directory entry with a child inode, which is stored; the next one, named "orphan", has no
    // child and is skipped without a log line.
    auto entry = hint(1);
    entry.mutable_directoryentries()->set_name("child");
    entry.mutable_directoryentries()->mutable_inode_location()->set_inode_id(5);
    *first.add_hints() = entry;
    auto no_child = hint(1);
    no_child.mutable_directoryentries()->set_name("orphan");
    *first.add_hints() = no_child;
    // File data at offset 4096 is stored. The same data without an offset is skipped with a log
    // line, and a hint with no inode location is skipped silently.
    auto data = hint(5);
    data.set_offset(4096);
    data.set_filedata("bytes");
    *first.add_hints() = data;
    auto no_offset = hint(5);
    no_offset.set_filedata("lost");
    *first.add_hints() = no_offset;
    file_protocol::ResponseHint no_location;
    no_location.set_filedata("nowhere");
    no_location.set_offset(0);
    *first.add_hints() = no_location;
  }
  Response second = status(0, file_protocol::Ok);
  {
    // Attributes with a nonce are stored with epoch 0 and nonce 3. Inode 6 lacks a nonce and is
    // skipped with a log line, and inode 7 has no hint data at all.
    auto attributes = hint(5);
    attributes.mutable_inodeattributes()->mutable_attributes()->set_inode_id(5);
    attributes.mutable_inodeattributes()->mutable_attributes()->set_size(77);
    attributes.mutable_inodeattributes()->mutable_journal_nonce()->set_nonce(3);
    *second.add_hints() = attributes;
    auto no_nonce = hint(6);
    no_nonce.mutable_inodeattributes()->mutable_attributes()->set_inode_id(6);
    *second.add_hints() = no_nonce;
    *second.add_hints() = hint(7);
  }
  ResponseBatch messages;
  messages.push_back(message(first));
  // A message without hints produces no "Processing" line.
  messages.push_back(message(status(0, file_protocol::Ok)));  // no hints: passed over
  messages.push_back(message(second));
  LogCapture capture(std::string(kTarget) + "=trace");
  // Request id 42 is a request the delegate does not know; it appears in each "Processing" line.
  run(delegate.handle_unknown_operation(NetworkRequestId{42}, std::move(messages)));
  EXPECT_THAT(fixture.cache->calls,
              ElementsAre("entry InodeId(0x1) DirectoryEntryName(\"child\") InodeId(0x5)",
                          "data InodeId(0x5) FileOffset(4096) bytes",
                          "inode InodeId(0x5) File size=77 JournalNonce { epoch: 0, nonce: 3 } ttl"));
  EXPECT_EQ(capture.lines(),
            (std::vector<LogCapture::Line>{
                {Level::Debug, std::string(kTarget),
                 "Processing 5 response hints from unknown message (request_id: NetworkRequestId(42))"},
                {Level::Debug, std::string(kTarget),
                 "Skipped file data hint for inode InodeId(0x5) - server sent invalid hint without offset"},
                {Level::Debug, std::string(kTarget),
                 "Processing 3 response hints from unknown message (request_id: NetworkRequestId(42))"},
                {Level::Debug, std::string(kTarget),
                 "Skipped inode attributes hint for inode InodeId(0x6) - server sent invalid hint without "
                 "attributes or nonce"},
                {Level::Debug, std::string(kTarget), "Received response hint with no hint data"}}));
}

TEST(ConnectionType, OnlyAnAuthenticatedConnectionHasAnAuthenticationClient) {
  // A direct connection has no authentication client.
  EXPECT_FALSE(ConnectionType::direct(kDirect).get_auth_client());
  AuthFixture auth;
  auto client = auth.create();
  auto copy = ConnectionType::authenticated(client).get_auth_client();
  ASSERT_TRUE(copy);
  // The authenticated connection's client shares the cached endpoint answer of the client it was
  // built from.
  EXPECT_EQ(copy->try_get_cached_endpoint()->endpoint_response,
            client.try_get_cached_endpoint()->endpoint_response);
}

}  // namespace
}  // namespace ostrel_client::service::network
