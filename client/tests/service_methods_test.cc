/*
 * Tests for the service operations a network exposes, run against the scripted transport so that
 * no real connection is made. A table of operations pairs each call with the request it must
 * produce and a way to render its result as one string, so that success and failure compare the
 * same way. Each test builds a fresh NetworkFixture, scripts the answer to the next batch, drives
 * the call to completion with run, and then checks the returned text and the batches the transport
 * recorded. Later tests cover status mapping, the read size limit, checkpoint ids, and the paired
 * lookup with a directory page.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service_fixture.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::service::client {
namespace {

using namespace service::testing;
using sollan_common::debug::debug;
using sollan_common::log::Level;
using sollan_common::log::LogCapture;
using ::testing::ElementsAre;

// 0x2a is 42, which is why every expected request string below shows inode_id: 42.
const InodeIdV1 kInode{0x2a};
// The uid 1000 here is what the paired lookup test reads back from both requests' requesting_user.
const UnixUserV1 kUser{1000, 100};

// Success goes through `render` and failure through debug of the FileError, so a test compares one
// string whichever way the call ends.
template <class T>
std::string failure_or(const std::expected<T, err::FileError>& result,
                       const std::function<std::string(const T&)>& render) {
  return result ? render(*result) : debug(result.error());
}
// The void form of failure_or: a success has nothing to render, so it becomes the fixed text "ok".
std::string failure_or_ok(const std::expected<void, err::FileError>& result) {
  return result ? "ok" : debug(result.error());
}

// One service operation: how to call it (rendering its result as text) and what it must send.
struct Operation {
  // The key that operation() and the answer tables look up, so it must be unique across the list.
  std::string name;
  // Runs the operation against the network and returns its result already rendered as text.
  std::function<asio::awaitable<std::string>(OstrelService&)> call;
  std::string request_data;  // debug form of the request's one-of
  // The name the service puts into its "Failed to send ... request" error; read and read
  // leaderless share "read".
  std::string request_name;
  // Whether the request must have requesting_user set; it is true exactly for the calls that pass
  // kUser.
  bool carries_user;
};

// Builds a new list on each call; attributes_of is captured by value, so every lambda stays valid
// after this function returns.
std::vector<Operation> operations() {
  auto attributes_of = [](const vfs::InodeAttributes& attributes) { return debug(attributes.inode_id); };
  return {
      {"reserve_inodes",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // The count 1000 passed here shows up as count: 1000 in the expected request.
         co_return failure_or<std::pair<std::uint64_t, std::uint64_t>>(
             co_await s.reserve_inodes(1000), [](const auto& v) { return debug(v); });
       },
       "Some(ReserveInodeIds(ReserveInodeIds { count: 1000 }))", "reserve_inodes", false},
      {"get_attributes",
       [attributes_of](OstrelService& s) -> asio::awaitable<std::string> {
         // The attributes are reduced to their inode id, so "InodeId(0x2a)" plus the nonce is what
         // a good answer renders to.
         co_return failure_or<std::pair<vfs::InodeAttributes, vfs::JournalNonce>>(
             co_await s.get_attributes(kInode, kUser),
             [&](const auto& v) { return attributes_of(v.first) + " " + debug(v.second); });
       },
       "Some(GetAttributes(GetAttributes { inode_location: Some(InodeLocation { inode_id: 42, "
       "inode_location: 0 }) }))",
       "getattr", true},
      {"lookup_inode",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // A found entry renders its three optional fields inside Some(...); an empty answer
         // renders as "None", the form the status-mapping test expects for a missing name.
         co_return failure_or<std::optional<LookupResponse>>(
             co_await s.lookup_inode(kInode, DirectoryEntryName("name"), kUser), [](const auto& v) {
               return v ? "Some(" + debug(v->inode_id) + ", " + debug(v->offset) + ", " +
                              debug(v->journal_nonce) + ")"
                        : std::string("None");
             });
       },
       "Some(LookupInode(LookupInode { parent_location: Some(InodeLocation { inode_id: 42, "
       "inode_location: 0 }), name: [110, 97, 109, 101] }))",
       "lookup", true},
      {"read_directory",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // Only the entry count is rendered, so an answer with one entry reads "entries=1".
         co_return failure_or<file_protocol::ReadDirectoryResponse>(
             co_await s.read_directory(kInode, 5, std::nullopt, kUser),
             [](const auto& v) { return "entries=" + std::to_string(v.entries_size()); });
       },
       "Some(ReadDirectory(ReadDirectory { inode_location: Some(InodeLocation { inode_id: 42, "
       "inode_location: 0 }), "
       "offset: Some(5), offset_verifier: None }))",
       "readdir", true},
      {"get_extended_attribute",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // The name bytes u, . and k appear as [117, 46, 107] in the expected request.
         const std::uint8_t name[] = {'u', '.', 'k'};
         co_return failure_or<std::optional<vfs::Bytes>>(
             co_await s.get_extended_attribute(kInode, name, kUser), [](const auto& v) { return debug(v); });
       },
       "Some(GetExtendedAttribute(GetExtendedAttribute { inode_location: Some(InodeLocation { inode_id: 42, "
       "inode_location: 0 }), name: [117, 46, 107] }))",
       "getxattr", true},
      {"list_extended_attributes",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // The call fills the caller's set in place rather than returning names. It starts holding
         // "old", so the rendered set shows the names already there kept beside the answered ones.
         std::set<XattrName> names{XattrName{'o', 'l', 'd'}};
         auto result = co_await s.list_extended_attributes(kInode, names, kUser);
         // On success the set itself is rendered, not the call's result.
         co_return result ? debug(names) : debug(result.error());
       },
       "Some(ListExtendedAttributes(ListExtendedAttributes { inode_location: Some(InodeLocation { inode_id: "
       "42, "
       "inode_location: 0 }) }))",
       "listxattr", true},
      {"read_inode",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // An offset of 4096 and a length of 3 on the leader route give a ReadInode request; the
         // attachment bytes are rendered as text.
         co_return failure_or<ResponseAttachment>(
             co_await s.read_inode(kInode, 4096, 3, ReadRoute::Leader, kUser),
             [](const auto& v) { return std::string(v.get().begin(), v.get().end()); });
       },
       "Some(ReadInode(ReadInode { inode_location: Some(InodeLocation { inode_id: 42, inode_location: 0 }), "
       "offset: 4096, "
       "length: 3 }))",
       "read", true},
      {"read_inode leaderless",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // The same read on the leaderless route gives a LeaderlessReadInode request under the
         // same request name.
         co_return failure_or<ResponseAttachment>(
             co_await s.read_inode(kInode, 0, 3, ReadRoute::Leaderless, kUser),
             [](const auto& v) { return std::string(v.get().begin(), v.get().end()); });
       },
       "Some(LeaderlessReadInode(LeaderlessReadInode { inode_location: Some(InodeLocation { inode_id: 42, "
       "inode_location: 0 }), offset: 0, length: 3 }))",
       "read", true},
      {"checkout",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // CheckoutForce::Force shows up as force: true in the request.
         co_return failure_or_ok(co_await s.checkout(kInode, CheckoutForce::Force, kUser));
       },
       "Some(CheckoutInodeSubtree(CheckoutInodeSubtree { inode_id: 42, force: true }))", "checkout", true},
      {"checkin",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         co_return failure_or_ok(co_await s.checkin(kInode, kUser));
       },
       "Some(CheckinInodeSubtree(CheckinInodeSubtree { inode_id: 42 }))", "checkin", true},
      {"checkin_all",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // The answer's count is rendered as a plain number.
         co_return failure_or<std::uint32_t>(co_await s.checkin_all(),
                                             [](const auto& v) { return std::to_string(v); });
       },
       "Some(CheckinAllDelegations(CheckinAllDelegations))", "checkin_all", false},
      {"conditional_create",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // Only the id, type and size are set; every other attribute in the expected request is a
         // default value.
         vfs::InodeAttributes attributes;
         attributes.inode_id = InodeIdV1{7};
         attributes.inode_type = vfs::InodeType::Directory;
         attributes.size = 4096;
         co_return failure_or<std::pair<std::vector<InodeIdV1>, vfs::JournalNonce>>(
             co_await s.conditional_create(kInode, DirectoryEntryName("d"), InodeIdV1{7}, attributes, kUser),
             [](const auto& v) { return debug(v); });
       },
       "Some(CreateInode(CreateInode { inode_id: 7, parent_id: 42, name: [100], inode_type: Directory, "
       "attributes: "
       "Some(InodeAttributes { inode_id: 7, inode_type: Directory, size: 4096, ctime: 0, mtime: 0, atime: 0, "
       "btime: 0, "
       "uid: 0, gid: 0, mode: 0, nlink: 0, link_target: None, rdev: None, backpointers: [], inlined_xattrs: "
       "[], "
       "semantics: ExclusivelyOwned, owner_mode: Normal, subdirectory_delegations: Allowed }) }))",
       "conditional_create", true},
      {"set_immutable",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // Set and list of immutable subtrees, and checkin_all, send no requesting user.
         co_return failure_or_ok(co_await s.set_immutable(kInode));
       },
       "Some(SetImmutable(SetImmutable { inode_location: Some(InodeLocation { inode_id: 42, inode_location: "
       "0 }) }))",
       "set_immutable", false},
      {"set_mutable",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         co_return failure_or_ok(co_await s.set_mutable(kInode));
       },
       "Some(SetMutable(SetMutable { inode_location: Some(InodeLocation { inode_id: 42, inode_location: 0 }) "
       "}))",
       "set_mutable", false},
      {"list_immutable_subtrees",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         co_return failure_or<std::vector<InodeIdV1>>(co_await s.list_immutable_subtrees(),
                                                      [](const auto& v) { return debug(v); });
       },
       "Some(ListImmutableSubtrees(ListImmutableSubtrees))", "list_immutable_subtrees", false},
      {"create_checkpoint",
       [](OstrelService& s) -> asio::awaitable<std::string> {
         // The expected request data is left empty because each checkpoint request carries a fresh
         // random id, which the checkpoint test checks separately.
         co_return failure_or<vfs::JournalNonce>(co_await s.create_checkpoint("nightly"),
                                                 [](const auto& v) { return debug(v); });
       },
       "", "create_checkpoint", false},
  };
}

// Looks an operation up by name in a table built once. An unknown name throws out_of_range, so a
// misspelled case fails its test instead of passing quietly.
const Operation& operation(const std::string& name) {
  static const std::vector<Operation> all = operations();
  for (const Operation& op : all) {
    if (op.name == name) return op;
  }
  throw std::out_of_range(name);
}

// Runs one operation against an answer built by `fill` (on an Ok response with the request's id).
std::string answered(const std::string& name, std::function<void(Response&)> fill,
                     std::vector<std::string> attachments = {}) {
  // Each call gets a fresh fixture with exactly one scripted answer, so cases cannot see each
  // other's batches.
  NetworkFixture fixture;
  fixture.transport->script([&](const RequestBatch& batch) {
    // The answer reuses the first request's operation id, since an answer is paired with its
    // request by that id.
    Response response = status(batch.at(0)->request.operation_id(), file_protocol::Ok);
    fill(response);
    // Any attachments are copied into one block by message().
    return received({message(std::move(response), attachments)});
  });
  // run drives the coroutine to completion and returns the rendered result.
  return run(operation(name).call(fixture.network));
}

// Every operation is sent once while the transport fails the send. This lets the request be
// inspected without decoding an answer, and it checks that the send failure becomes a ServerError
// that names the request.
TEST(ServiceOperations, EachSendsItsRequestToLocationZeroUnderItsName) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    NetworkFixture fixture;
    fixture.transport->script(
        [](const RequestBatch&) { return failed(NetworkError::internal_error("stop")); });
    EXPECT_EQ(run(op.call(fixture.network)),
              "ServerError(\"Failed to send " + op.request_name + " request: InternalError(stop)\")");
    const auto sent = fixture.transport->sent();
    EXPECT_EQ(sent.size(), 1u);
    // Skips the field checks when the send count is wrong, so they never index an empty list.
    if (sent.size() != 1) continue;
    EXPECT_EQ(sent[0].location, NetworkLocationId{0});
    const auto& request = sent[0].batch->at(0)->request;
    if (!op.request_data.empty()) {
      EXPECT_EQ(debug(sollan_common::proto::oneof(request, "request_data")), op.request_data);
    }
    // commands must stay empty; none of these operations attaches any.
    EXPECT_EQ(request.has_requesting_user(), op.carries_user);
    EXPECT_EQ(request.commands_size(), 0);
  }
}

// One scripted answer for one operation: `fill` shapes an Ok response, `attachments` go into its
// block, and `expected` is the rendered result.
struct AnswerCase {
  std::string operation;
  std::function<void(Response&)> fill;
  std::vector<std::string> attachments;
  std::string expected;
};

// Epoch 3 and nonce 17 are what every expected "JournalNonce { epoch: 3, nonce: 17 }" text comes
// from.
void journal(file_protocol::JournalNonce& nonce) {
  nonce.set_epoch(3);
  nonce.set_nonce(17);
}

// Used for the range edge. A start of kLargestId - 998 (18446744073709550617) with a count of 1000
// would end one past the largest id, so it is expected to be refused. kLargestId - 999
// (18446744073709550616) ends exactly on the largest id and is expected to be accepted.
constexpr std::uint64_t kLargestId = std::numeric_limits<std::uint64_t>::max();

// Fills only the reserve-inodes answer's start and count.
void range(Response& response, std::uint64_t first, std::uint64_t count) {
  response.mutable_reserveinodeidsresponse()->set_start_inode_id(first);
  response.mutable_reserveinodeidsresponse()->set_inode_id_count(count);
}

// `numbers` fills the text after "start ", for example "0, count 1000".
std::string invalid_range(std::string_view numbers) {
  return fmt::format(
      "ServerError(\"Received an invalid inode id range (start {}) from server for ReserveInodeIds\")",
      numbers);
}

TEST(ServiceOperations, ReadTheirAnswersAndRefuseAnswersOfTheWrongKind) {
  // The shared middle of the messages for an answer with no response body; the body renders as
  // None.
  const std::string none = " None from server for ";
  const std::vector<AnswerCase> cases = {
      {"reserve_inodes",
       [](Response& r) {
         // A good range comes back as the (start, count) pair.
         r.mutable_reserveinodeidsresponse()->set_start_inode_id(5000);
         r.mutable_reserveinodeidsresponse()->set_inode_id_count(1000);
       },
       {},
       "(5000, 1000)"},
      {"reserve_inodes",
       [](Response&) {},
       {},
       "ServerError(\"Received un expected response" + none + "ReserveInodeIds\")"},
      // Ranges that start at no inode, hold nothing or run past the largest id; the last id itself is fine.
      {"reserve_inodes", [](Response& r) { range(r, 0, 1000); }, {}, invalid_range("0, count 1000")},
      {"reserve_inodes", [](Response& r) { range(r, 5000, 0); }, {}, invalid_range("5000, count 0")},
      {"reserve_inodes",
       [](Response& r) { range(r, kLargestId - 998, 1000); },
       {},
       invalid_range("18446744073709550617, count 1000")},
      {"reserve_inodes",
       [](Response& r) { range(r, kLargestId - 999, 1000); },
       {},
       "(18446744073709550616, 1000)"},
      {"get_attributes",
       [](Response& r) {
         // A good answer needs both the attributes and the nonce; leaving out the nonce is covered
         // by the warning test further down.
         r.mutable_getattributesresponse()->mutable_attributes()->set_inode_id(42);
         journal(*r.mutable_getattributesresponse()->mutable_journal_nonce());
       },
       {},
       "InodeId(0x2a) JournalNonce { epoch: 3, nonce: 17 }"},
      {"get_attributes",
       [](Response& r) { r.mutable_pingresponse(); },
       {},
       "ServerError(\"Received un expected response Some(PingResponse(PingResponse { "
       "client_send_timestamp_ns: 0, "
       "server_receive_timestamp_ns: 0 })) from server for GetAttributes\")"},
      {"lookup_inode",
       [](Response& r) {
         // With location, attributes, offset and nonce all set, all three rendered fields are
         // Some.
         auto& lookup = *r.mutable_lookupresponse();
         lookup.mutable_inode_location()->set_inode_id(9);
         lookup.mutable_attributes()->set_inode_id(9);
         lookup.set_offset(12);
         journal(*lookup.mutable_journal_nonce());
       },
       {},
       "Some(Some(InodeId(0x9)), Some(DirentOffset(12)), Some(JournalNonce { epoch: 3, nonce: 17 }))"},
      {"lookup_inode",
       [](Response& r) {
         // Attributes without a nonce give neither.
         r.mutable_lookupresponse()->mutable_attributes()->set_inode_id(9);
       },
       {},
       "Some(None, None, None)"},
      {"lookup_inode",
       [](Response&) {},
       {},
       "ServerError(\"Received unexpected response" + none + "LookupInode\")"},
      {"read_directory",
       [](Response& r) { r.mutable_readdirectoryresponse()->add_entries()->set_name("a"); },
       {},
       "entries=1"},
      {"read_directory",
       [](Response&) {},
       {},
       "ServerError(\"Received unexpected response" + none + "ReadDirectory\")"},
      {"get_extended_attribute",
       [](Response& r) { r.mutable_extendedattribute()->set_value("v"); },
       {},
       "Some([118])"},
      {"get_extended_attribute",
       [](Response& r) { r.mutable_extendedattribute()->set_name("k"); },
       {},
       "None"},
      {"get_extended_attribute",
       [](Response&) {},
       {},
       "ServerError(\"Received unexpected response" + none + "GetExtendedAttribute\")"},
      {"list_extended_attributes",
       [](Response& r) {
         // The set already holds "old", and a set orders its members by bytes, so the result is
         // [97], [98], then [111, 108, 100].
         r.mutable_listextendedattributesresponse()->add_attributes()->set_name("a");
         r.mutable_listextendedattributesresponse()->add_attributes()->set_name("b");
       },
       {},
       "{[97], [98], [111, 108, 100]}"},
      {"list_extended_attributes",
       [](Response&) {},
       {},
       "ServerError(\"Received unexpected response" + none + "ListExtendedAttributes\")"},
      {"read_inode", [](Response&) {}, {"abc"}, "abc"},
      {"read_inode",
       [](Response& r) { r.mutable_pingresponse(); },
       {"xyz"},
       "xyz"},  // the kind is not examined
      {"read_inode",
       [](Response&) {},
       {},
       "ServerError(\"Unexpectedly did not receive an attachment" + none + "ReadInode\")"},
      {"checkout", [](Response& r) { r.mutable_pingresponse(); }, {}, "ok"},
      {"checkin", [](Response&) {}, {}, "ok"},
      {"checkin_all", [](Response& r) { r.mutable_checkinalldelegationsresponse()->set_count(4); }, {}, "4"},
      {"checkin_all",
       [](Response&) {},
       {},
       "ServerError(\"Received un expected response" + none + "CheckinAllDelegations\")"},
      {"conditional_create",
       [](Response& r) {
         // The issued delegations sit at the top of the response while the nonce sits inside the
         // commit response. The ids come back in answer order, 7 then 8.
         r.add_delegations_issued()->set_inode_id(7);
         r.add_delegations_issued()->set_inode_id(8);
         journal(*r.mutable_commitresponse()->mutable_journal_nonce());
       },
       {},
       "([InodeId(0x7), InodeId(0x8)], JournalNonce { epoch: 3, nonce: 17 })"},
      {"conditional_create",
       [](Response& r) { r.mutable_commitresponse(); },
       {},
       "ServerError(\"missing journal nonce for conditional create\")"},
      {"conditional_create",
       [](Response&) {},
       {},
       "ServerError(\"expected CommitResponse for conditional create\")"},
      {"set_immutable", [](Response&) {}, {}, "ok"},
      {"set_mutable", [](Response&) {}, {}, "ok"},
      {"list_immutable_subtrees",
       [](Response& r) {
         // The subtrees are expected in answer order, 3 then 1, not sorted.
         r.mutable_listimmutablesubtreesresponse()->add_immutable_subtrees()->set_inode_id(3);
         r.mutable_listimmutablesubtreesresponse()->add_immutable_subtrees()->set_inode_id(1);
       },
       {},
       "[InodeId(0x3), InodeId(0x1)]"},
      {"list_immutable_subtrees",
       [](Response&) {},
       {},
       "ServerError(\"Received unexpected response" + none + "ListImmutableSubtrees\")"},
      {"create_checkpoint",
       [](Response& r) { journal(*r.mutable_createcheckpointresponse()->mutable_journal_nonce()); },
       {},
       "JournalNonce { epoch: 3, nonce: 17 }"},
      {"create_checkpoint",
       [](Response& r) { r.mutable_createcheckpointresponse(); },
       {},
       "ServerError(\"missing journal_nonce in checkpoint response\")"},
      {"create_checkpoint",
       [](Response&) {},
       {},
       "ServerError(\"unexpected response for create_checkpoint\")"},
  };
  // Each case runs through answered() with its own fixture.
  for (const AnswerCase& test : cases) {
    SCOPED_TRACE(test.operation + " -> " + test.expected);
    EXPECT_EQ(answered(test.operation, test.fill, test.attachments), test.expected);
  }
}

// Failure statuses become FileErrors. The empty "None" answer is expected only for a missing name
// on lookup, or a missing attribute on getxattr, while NoEntry on getxattr or getattr is expected
// to stay NoSuchFile.
TEST(ServiceOperations, MapFailureStatusesAndTurnOnlyTheMissingNameIntoAnEmptyAnswer) {
  const struct {
    std::string operation;
    file_protocol::ResponseStatus status;
    std::string expected;
  } cases[] = {
      {"lookup_inode", file_protocol::NoEntry, "None"},
      {"lookup_inode", file_protocol::FileNotFound, "None"},
      {"lookup_inode", file_protocol::PermissionDenied, "InsufficientPermissions"},
      {"get_extended_attribute", file_protocol::NoSuchXattr, "None"},
      {"get_extended_attribute", file_protocol::NoEntry, "NoSuchFile"},
      {"get_attributes", file_protocol::NoEntry, "NoSuchFile"},
      {"read_directory", file_protocol::DirectoryModified, "DirectoryModified"},
      {"conditional_create", file_protocol::FileExists, "FileExists"},
      {"checkout", file_protocol::InodeDelegationUnavailable, "DelegationConflict"},
      {"set_immutable", file_protocol::ImmutableSubtreeConflict, "ImmutableSubtreeConflict"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.operation);
    NetworkFixture fixture;
    fixture.transport->script([&](const RequestBatch& batch) {
      // The answer carries only a status and no response body.
      return received({message(status(batch.at(0)->request.operation_id(), test.status))});
    });
    EXPECT_EQ(run(operation(test.operation).call(fixture.network)), test.expected);
  }
}

TEST(ServiceOperations, GetAttributesWithoutNonceIsABadFileHandleWithOneWarning) {
  // Captures service log lines down to trace level, so the test can check that exactly one warning
  // is logged.
  LogCapture capture("ostrel_client::service=trace");
  EXPECT_EQ(answered("get_attributes",
                     [](Response& r) {
                       // Attributes are given but no journal nonce.
                       r.mutable_getattributesresponse()->mutable_attributes()->set_inode_id(42);
                     }),
            "BadFileHandle");
  EXPECT_EQ(capture.lines(),
            (std::vector<LogCapture::Line>{
                {Level::Warn, "ostrel_client::service::client",
                 "get_attributes: missing attributes or nonce in response for inode_id=InodeId(0x2a)"}}));
}

// A read one byte over MAXIMUM_READ_SIZE must fail with InvalidArguments and record no send. A
// read of exactly the limit must go out once, answered by the fallback with a one-byte attachment.
TEST(ServiceOperations, ReadsLongerThanTheLimitAreRefusedBeforeAnythingIsSent) {
  NetworkFixture fixture;
  fixture.transport->set_fallback([](const RequestBatch& batch) {
    return received({message(status(batch.at(0)->request.operation_id(), file_protocol::Ok), {"x"})});
  });
  auto refused = run(fixture.network.read_inode(kInode, 0, MAXIMUM_READ_SIZE + 1, ReadRoute::Leader, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug(refused.error()), "InvalidArguments");
  EXPECT_TRUE(fixture.transport->sent().empty());
  EXPECT_TRUE(run(fixture.network.read_inode(kInode, 0, MAXIMUM_READ_SIZE, ReadRoute::Leader, std::nullopt)));
  EXPECT_EQ(fixture.transport->sent().size(), 1u);
}

// Two checkpoints with the same name must send the same name but different ids.
TEST(ServiceOperations, EveryCheckpointIsANewRequestWithItsOwnId) {
  NetworkFixture fixture;
  fixture.transport->set_fallback([](const RequestBatch& batch) {
    // answer_each answers every request of the batch, so each call succeeds however many requests
    // it sends.
    return answer_each(batch, [](auto&, Response& r) {
      journal(*r.mutable_createcheckpointresponse()->mutable_journal_nonce());
    });
  });
  ASSERT_TRUE(run(fixture.network.create_checkpoint("nightly")));
  ASSERT_TRUE(run(fixture.network.create_checkpoint("nightly")));
  const auto sent = fixture.transport->sent();
  const auto& first = sent[0].batch->at(0)->request.createcheckpoint();
  const auto& second = sent[1].batch->at(0)->request.createcheckpoint();
  EXPECT_EQ(first.name(), "nightly");
  // The pattern is the textual form of a version 4 UUID: a 4 starts the third group and one of 8,
  // 9, a or b starts the fourth.
  EXPECT_THAT(first.checkpoint_id(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(first.checkpoint_id(), second.checkpoint_id());
}

// ---- A lookup with the first page of its directory ------------------------------------------------------

struct PairCase {
  // Used in the trace line only.
  std::string name;
  // The answer to (lookup id, directory-read id).
  std::function<std::vector<ResponseMessage>(std::uint64_t, std::uint64_t)> answer;
  // Either the rendered FileError, or the lookup part ("Some(id)" or "None") followed by the page
  // part (" truncated=..." or " no page").
  std::string expected;
};

// A successful lookup for inode 9 with no attributes.
Response lookup_answer(std::uint64_t id) {
  Response response = status(id, file_protocol::Ok);
  response.mutable_lookupresponse()->mutable_inode_location()->set_inode_id(9);
  return response;
}
// The truncated flag marks the page, so " truncated=true" in a result shows this answer was used.
Response page_answer(std::uint64_t id) {
  Response response = status(id, file_protocol::Ok);
  response.mutable_readdirectoryresponse()->set_is_truncated(true);
  return response;
}

// The answer order, statuses and ids are varied. Failure answers here carry operation id 0, and
// the expected results record how the service treats them, including that the first of two errors
// decides the outcome.
TEST(LookupWithReaddir, MatchesTheTwoAnswersByOperationId) {
  const std::vector<PairCase> cases = {
      {"both answered",
       [](auto l, auto d) {
         return std::vector{message(lookup_answer(l)), message(page_answer(d))};
       },
       "Some(InodeId(0x9)) truncated=true"},
      {"answers in the other order",
       [](auto l, auto d) {
         return std::vector{message(page_answer(d)), message(lookup_answer(l))};
       },
       "Some(InodeId(0x9)) truncated=true"},
      {"missing name, page read",
       [](auto, auto d) {
         return std::vector{message(status(0, file_protocol::NoEntry)), message(page_answer(d))};
       },
       "None truncated=true"},
      {"page failed",
       [](auto l, auto) {
         return std::vector{message(lookup_answer(l)), message(status(0, file_protocol::NotDirectory))};
       },
       "Some(InodeId(0x9)) no page"},
      {"both failed, the first error decides",
       [](auto, auto) {
         return std::vector{message(status(0, file_protocol::PermissionDenied)),
                            message(status(0, file_protocol::NoEntry))};
       },
       "InsufficientPermissions"},
      {"both failed with a missing name first",
       [](auto, auto) {
         return std::vector{message(status(0, file_protocol::NoEntry)),
                            message(status(0, file_protocol::PermissionDenied))};
       },
       "None no page"},
      {"an unknown operation id",
       [](auto l, auto) {
         return std::vector{message(lookup_answer(l)), message(page_answer(77))};
       },
       "ServerError(\"Unexpected operation_id 77 in lookup_with_readdir batch\")"},
      {"two pages and no lookup",
       [](auto, auto d) {
         return std::vector{message(page_answer(d)), message(page_answer(d))};
       },
       "ServerError(\"Missing LookupResponse in lookup_with_readdir batch\")"},
      {"one answer only", [](auto l, auto) { return std::vector{message(lookup_answer(l))}; },
       "ServerError(\"Expected 2 responses for lookup_with_readdir, got 1\")"},
      {"the lookup answered with the wrong kind",
       [](auto l, auto d) {
         return std::vector{message(status(l, file_protocol::Ok)), message(page_answer(d))};
       },
       "ServerError(\"Received unexpected response None from server for LookupInode\")"},
  };
  for (const PairCase& test : cases) {
    SCOPED_TRACE(test.name);
    NetworkFixture fixture;
    fixture.transport->script([&](const RequestBatch& batch) {
      // The lookup is the batch's first request and the directory read its second; their ids are
      // passed to the case's answer.
      return received(test.answer(batch.at(0)->request.operation_id(), batch.at(1)->request.operation_id()));
    });
    auto result = run(fixture.network.lookup_inode_with_readdir(kInode, DirectoryEntryName("n"), kUser));
    std::string text;
    if (!result) {
      text = debug(result.error());
    } else {
      text =
          (result->first ? "Some(" + debug(result->first->inode_id.value()) + ")" : std::string("None")) +
          (result->second ? " truncated=" + debug(result->second->is_truncated()) : std::string(" no page"));
    }
    EXPECT_EQ(text, test.expected);
    // All 256 slots must be back in the pool after every case, failures included, so neither path
    // keeps its two slots.
    EXPECT_EQ(fixture.network.slot_pool()->free_slots().size(), 256u);
  }
}

// The lookup and the first directory page travel as one batch. They take consecutive operation ids
// from FIRST_OPERATION_ID and slots 0 and 1, and the page starts at offset 0 with a verifier of 0.
TEST(LookupWithReaddir, SendsBothRequestsInOneBatchUnderTwoSlots) {
  NetworkFixture fixture;
  fixture.transport->script([](const RequestBatch& batch) {
    return received({message(lookup_answer(batch.at(0)->request.operation_id())),
                     message(page_answer(batch.at(1)->request.operation_id()))});
  });
  ASSERT_TRUE(run(fixture.network.lookup_inode_with_readdir(kInode, DirectoryEntryName("n"), kUser)));
  const auto sent = fixture.transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& lookup = sent[0].batch->at(0)->request;
  const auto& page = sent[0].batch->at(1)->request;
  EXPECT_EQ(lookup.operation_id(), network::FIRST_OPERATION_ID);
  EXPECT_EQ(page.operation_id(), network::FIRST_OPERATION_ID + 1);
  EXPECT_EQ(lookup.slot_id(), 0u);
  EXPECT_EQ(page.slot_id(), 1u);
  EXPECT_EQ(debug(sollan_common::proto::oneof(page, "request_data")),
            "Some(ReadDirectory(ReadDirectory { inode_location: Some(InodeLocation { inode_id: 42, "
            "inode_location: 0 }), "
            "offset: Some(0), offset_verifier: Some(0) }))");
  // Both requests carry kUser.
  EXPECT_EQ(lookup.requesting_user().uid(), 1000u);
  EXPECT_EQ(page.requesting_user().uid(), 1000u);
}

}  // namespace
}  // namespace ostrel_client::service::client
