/*
 * Builds the protobuf request for each file-service operation, and checks and unpacks each
 * matching response. Each builder fills only the chosen oneof member of a fresh Request. The read_
 * and parse_ functions first check that the response holds the expected member, turning any other
 * kind into a server error that names the request, and then convert wire fields into client types.
 * read_lookup_with_readdir pairs the two results of a batched lookup and directory read by
 * operation id. Apart from the thread-local UUID generator, nothing here keeps state.
 */
#include "ostrel_client/service/client/requests.h"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <limits>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::service::client {

namespace debug = sollan_common::debug;
using Response = file_protocol::ResponseOperation;

namespace {

constexpr std::string_view kTarget = "ostrel_client::service::client";

// Every location built here uses inode_location 0; only the inode id varies.
void set_location(file_protocol::InodeLocation& location, InodeIdV1 inode) {
  location.set_inode_id(inode.value);
  location.set_inode_location(0);
}

// Copies the raw bytes into a std::string, the type protobuf uses for bytes fields, with no
// encoding applied.
std::string bytes_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

vfs::JournalNonce nonce_from_wire(const file_protocol::JournalNonce& nonce) {
  return vfs::JournalNonce{nonce.epoch(), nonce.nonce()};
}

// Produces "<prefix> <response text> from server for <request>", which the readers use whenever a
// response holds the wrong kind.
err::FileError unexpected_response(std::string_view prefix, const NetworkResponse& response,
                                   std::string_view request) {
  return err::FileError::server_error(
      fmt::format("{} {} from server for {}", prefix, response_text(response), request));
}

// Compares only the oneof case; the payload is not inspected.
bool holds(const NetworkResponse& response, Response::ResponseDataCase kind) {
  return response.response.response_data_case() == kind;
}

}  // namespace

void debug_fmt(std::string& out, const LookupResponse& response) {
  debug::StructWriter(out, "LookupResponse")
      .field("inode_id", response.inode_id)
      .field("attributes", response.attributes)
      .field("offset", response.offset)
      .field("journal_nonce", response.journal_nonce)
      .finish();
}

Request reserve_inodes_request(std::uint64_t count) {
  Request request;
  request.mutable_reserveinodeids()->set_count(count);
  return request;
}

Request get_attributes_request(InodeIdV1 inode) {
  Request request;
  set_location(*request.mutable_getattributes()->mutable_inode_location(), inode);
  return request;
}

Request lookup_request(InodeIdV1 parent, const DirectoryEntryName& name) {
  Request request;
  auto& lookup = *request.mutable_lookupinode();
  set_location(*lookup.mutable_parent_location(), parent);
  lookup.set_name(std::string(name.bytes()));
  return request;
}

// Offset and verifier are each set only when given, so a first page leaves both fields unset.
Request read_directory_request(InodeIdV1 directory, std::optional<std::uint64_t> offset,
                               std::optional<std::uint64_t> offset_verifier) {
  Request request;
  auto& read = *request.mutable_readdirectory();
  set_location(*read.mutable_inode_location(), directory);
  if (offset) read.set_offset(*offset);
  if (offset_verifier) read.set_offset_verifier(*offset_verifier);
  return request;
}

Request get_extended_attribute_request(InodeIdV1 inode, std::span<const std::uint8_t> name) {
  Request request;
  auto& get = *request.mutable_getextendedattribute();
  set_location(*get.mutable_inode_location(), inode);
  get.set_name(bytes_of(name));
  return request;
}

Request list_extended_attributes_request(InodeIdV1 inode) {
  Request request;
  set_location(*request.mutable_listextendedattributes()->mutable_inode_location(), inode);
  return request;
}

// Both routes carry the same inode, offset and length; the route only chooses which request member
// is filled.
Request read_request(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length, ReadRoute route) {
  Request request;
  auto fill = [&](auto& read) {
    set_location(*read.mutable_inode_location(), inode);
    read.set_offset(offset);
    read.set_length(length);
  };
  if (route == ReadRoute::Leaderless) {
    fill(*request.mutable_leaderlessreadinode());
  } else {
    fill(*request.mutable_readinode());
  }
  return request;
}

// The force flag is true only for CheckoutForce::Force.
Request checkout_request(InodeIdV1 inode, CheckoutForce force) {
  Request request;
  auto& checkout = *request.mutable_checkoutinodesubtree();
  checkout.set_inode_id(inode.value);
  checkout.set_force(force == CheckoutForce::Force);
  return request;
}

Request checkin_request(InodeIdV1 inode) {
  Request request;
  request.mutable_checkininodesubtree()->set_inode_id(inode.value);
  return request;
}

// Calling the mutable accessor creates the empty message and sets the oneof case. Without it the
// Request would carry no command.
Request checkin_all_request() {
  Request request;
  request.mutable_checkinalldelegations();
  return request;
}

Request conditional_create_request(InodeIdV1 parent, const DirectoryEntryName& name, InodeIdV1 new_inode,
                                   vfs::InodeAttributes attributes) {
  Request request;
  auto& create = *request.mutable_createinode();
  create.set_inode_id(new_inode.value);
  create.set_parent_id(parent.value);
  create.set_name(std::string(name.bytes()));
  // The client's inode type is cast directly to the wire enum, so both enums must share numeric
  // values. The attributes are moved into their wire form only after the type has been read from
  // them.
  create.set_inode_type(static_cast<file_protocol::InodeType>(attributes.inode_type));
  *create.mutable_attributes() = std::move(attributes).into_wire();
  return request;
}

Request set_immutable_request(InodeIdV1 inode) {
  Request request;
  set_location(*request.mutable_setimmutable()->mutable_inode_location(), inode);
  return request;
}

Request set_mutable_request(InodeIdV1 inode) {
  Request request;
  set_location(*request.mutable_setmutable()->mutable_inode_location(), inode);
  return request;
}

// As with checkin_all_request, the empty member is created only to select the command.
Request list_immutable_subtrees_request() {
  Request request;
  request.mutable_listimmutablesubtrees();
  return request;
}

Request ping_request(std::uint64_t client_send_timestamp_ns) {
  Request request;
  request.mutable_ping()->set_client_send_timestamp_ns(client_send_timestamp_ns);
  return request;
}

Request create_checkpoint_request(std::string_view name, std::string checkpoint_id) {
  Request request;
  auto& checkpoint = *request.mutable_createcheckpoint();
  checkpoint.set_name(std::string(name));
  checkpoint.set_checkpoint_id(std::move(checkpoint_id));
  return request;
}

// Each thread keeps its own random generator, so no lock is needed. The id is the canonical
// 36-character UUID text.
std::string new_checkpoint_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, err::FileError> read_reserve_inodes(
    const NetworkResponse& response) {
  if (!holds(response, Response::kReserveInodeIdsResponse)) {
    return std::unexpected(unexpected_response("Received un expected response", response, "ReserveInodeIds"));
  }
  const auto& reserved = response.response.reserveinodeidsresponse();
  const std::uint64_t first = reserved.start_inode_id();
  const std::uint64_t count = reserved.inode_id_count();
  // Id 0 names no inode, and the pool steps through a range by adding one: a range that starts at 0, holds
  // nothing or runs past the largest id would hand creates ids that cannot be theirs.
  if (first == 0 || count == 0 || count - 1 > std::numeric_limits<std::uint64_t>::max() - first) {
    return std::unexpected(err::FileError::server_error(
        fmt::format("Received an invalid inode id range (start {}, count {}) from server for ReserveInodeIds",
                    first, count)));
  }
  return std::pair{first, count};
}

std::expected<std::pair<vfs::InodeAttributes, vfs::JournalNonce>, err::FileError> read_get_attributes(
    InodeIdV1 inode, const NetworkResponse& response) {
  if (!holds(response, Response::kGetAttributesResponse)) {
    return std::unexpected(unexpected_response("Received un expected response", response, "GetAttributes"));
  }
  const auto& answer = response.response.getattributesresponse();
  // A reply without attributes or nonce is reported as BadFileHandle, not as a server error.
  if (!answer.has_attributes() || !answer.has_journal_nonce()) {
    OSTREL_LOG_WARN(kTarget, "get_attributes: missing attributes or nonce in response for inode_id={}",
                    debug::dbg(inode));
    return std::unexpected(err::FileError::Kind::BadFileHandle);
  }
  return std::pair{vfs::InodeAttributes::from_wire(answer.attributes()),
                   nonce_from_wire(answer.journal_nonce())};
}

std::expected<LookupResponse, err::FileError> parse_lookup_response(const NetworkResponse& response) {
  if (!holds(response, Response::kLookupResponse)) {
    return std::unexpected(unexpected_response("Received unexpected response", response, "LookupInode"));
  }
  const auto& answer = response.response.lookupresponse();
  LookupResponse lookup;
  // Every field of the answer is optional. The id is set only with a location, attributes and
  // nonce only when both are present, and the offset only when sent.
  if (answer.has_inode_location()) lookup.inode_id = InodeIdV1{answer.inode_location().inode_id()};
  if (answer.has_attributes() && answer.has_journal_nonce()) {
    lookup.attributes = vfs::InodeAttributes::from_wire(answer.attributes());
    lookup.journal_nonce = nonce_from_wire(answer.journal_nonce());
  }
  if (answer.has_offset()) lookup.offset = sollan_common::types::DirentOffset{answer.offset()};
  return lookup;
}

std::expected<file_protocol::ReadDirectoryResponse, err::FileError> parse_readdir_response(
    const NetworkResponse& response) {
  if (!holds(response, Response::kReadDirectoryResponse)) {
    return std::unexpected(unexpected_response("Received unexpected response", response, "ReadDirectory"));
  }
  // Returns a copy of the page.
  return response.response.readdirectoryresponse();
}

std::expected<std::optional<vfs::Bytes>, err::FileError> read_extended_attribute(
    const NetworkResponse& response) {
  if (!holds(response, Response::kExtendedAttribute)) {
    return std::unexpected(
        unexpected_response("Received unexpected response", response, "GetExtendedAttribute"));
  }
  const auto& attribute = response.response.extendedattribute();
  // An absent value is a successful empty result, not an error.
  if (!attribute.has_value()) return std::optional<vfs::Bytes>();
  return std::optional<vfs::Bytes>(vfs::Bytes(attribute.value().begin(), attribute.value().end()));
}

std::expected<void, err::FileError> read_extended_attribute_names(const NetworkResponse& response,
                                                                  std::set<XattrName>& names) {
  if (!holds(response, Response::kListExtendedAttributesResponse)) {
    return std::unexpected(
        unexpected_response("Received unexpected response", response, "ListExtendedAttributes"));
  }
  // Names are added to the caller's set, which keeps what it already held and drops duplicates.
  for (const auto& attribute : response.response.listextendedattributesresponse().attributes()) {
    names.insert(XattrName(attribute.name().begin(), attribute.name().end()));
  }
  return {};
}

// Checks only that an attachment arrived; the response kind is not examined. The response is taken
// by value so the attachment can be moved out.
std::expected<ResponseAttachment, err::FileError> read_inode_data(NetworkResponse response) {
  if (!response.attachment) {
    return std::unexpected(err::FileError::server_error(fmt::format(
        "Unexpectedly did not receive an attachment {} from server for ReadInode", response_text(response))));
  }
  return std::move(*response.attachment);
}

std::expected<std::uint32_t, err::FileError> read_checkin_all(const NetworkResponse& response) {
  if (!holds(response, Response::kCheckinAllDelegationsResponse)) {
    return std::unexpected(
        unexpected_response("Received un expected response", response, "CheckinAllDelegations"));
  }
  return response.response.checkinalldelegationsresponse().count();
}

std::expected<std::vector<InodeIdV1>, err::FileError> read_immutable_subtrees(
    const NetworkResponse& response) {
  if (!holds(response, Response::kListImmutableSubtreesResponse)) {
    return std::unexpected(
        unexpected_response("Received unexpected response", response, "ListImmutableSubtrees"));
  }
  std::vector<InodeIdV1> subtrees;
  for (const auto& subtree : response.response.listimmutablesubtreesresponse().immutable_subtrees()) {
    subtrees.push_back(InodeIdV1{subtree.inode_id()});
  }
  return subtrees;
}

std::expected<std::pair<std::vector<InodeIdV1>, vfs::JournalNonce>, err::FileError> read_conditional_create(
    const NetworkResponse& response) {
  std::vector<InodeIdV1> delegations;
  // Delegations are collected before the kind check and are discarded on any error.
  for (const auto& delegation : response.response.delegations_issued()) {
    delegations.push_back(InodeIdV1{delegation.inode_id()});
  }
  if (!holds(response, Response::kCommitResponse)) {
    return std::unexpected(err::FileError::server_error("expected CommitResponse for conditional create"));
  }
  if (!response.response.commitresponse().has_journal_nonce()) {
    return std::unexpected(err::FileError::server_error("missing journal nonce for conditional create"));
  }
  return std::pair{std::move(delegations),
                   nonce_from_wire(response.response.commitresponse().journal_nonce())};
}

std::expected<vfs::JournalNonce, err::FileError> read_create_checkpoint(const NetworkResponse& response) {
  if (!holds(response, Response::kCreateCheckpointResponse)) {
    return std::unexpected(err::FileError::server_error("unexpected response for create_checkpoint"));
  }
  if (!response.response.createcheckpointresponse().has_journal_nonce()) {
    return std::unexpected(err::FileError::server_error("missing journal_nonce in checkpoint response"));
  }
  return nonce_from_wire(response.response.createcheckpointresponse().journal_nonce());
}

std::expected<std::pair<std::optional<LookupResponse>, std::optional<file_protocol::ReadDirectoryResponse>>,
              err::FileError>
read_lookup_with_readdir(std::vector<OperationResult> results, std::uint64_t lookup_id,
                         std::uint64_t readdir_id) {
  // The batch must hold exactly two results, counting successes and failures alike.
  if (results.size() != 2) {
    return std::unexpected(err::FileError::server_error(
        fmt::format("Expected 2 responses for lookup_with_readdir, got {}", results.size())));
  }
  std::optional<OperationResult> lookup;
  std::optional<OperationResult> readdir;
  std::vector<err::FileError> errors;
  // Successes are matched by operation id. If both carry the same id, the later one replaces the
  // earlier and the other slot stays empty. An id matching neither fails the whole call.
  for (OperationResult& result : results) {
    if (!result) {
      errors.push_back(std::move(result.error()));
    } else if (result->operation_id() == lookup_id) {
      lookup = std::move(result);
    } else if (result->operation_id() == readdir_id) {
      readdir = std::move(result);
    } else {
      return std::unexpected(err::FileError::server_error(
          fmt::format("Unexpected operation_id {} in lookup_with_readdir batch", result->operation_id())));
    }
  }
  // An error carries no operation id: errors fill the empty places in order.
  for (err::FileError& error : errors) {
    // With a successful readdir and one error, the error becomes the lookup result. With two
    // errors, the first goes to lookup and the second to readdir.
    if (!lookup) {
      lookup = std::unexpected(std::move(error));
    } else if (!readdir) {
      readdir = std::unexpected(std::move(error));
    }
  }

  std::optional<LookupResponse> lookup_answer;
  if (!lookup)
    return std::unexpected(
        err::FileError::server_error("Missing LookupResponse in lookup_with_readdir batch"));
  // A NoSuchFile lookup is a valid answer and leaves lookup_answer empty; any other lookup error
  // fails the call.
  if (!*lookup) {
    if (lookup->error().kind() != err::FileError::Kind::NoSuchFile)
      return std::unexpected(std::move(lookup->error()));
  } else {
    auto parsed = parse_lookup_response(**lookup);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    lookup_answer = std::move(*parsed);
  }

  std::optional<file_protocol::ReadDirectoryResponse> page;
  // A failed or missing readdir is not an error; the page is simply left empty.
  if (readdir && *readdir) {
    auto parsed = parse_readdir_response(**readdir);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    page = std::move(*parsed);
  }
  return std::pair{std::move(lookup_answer), std::move(page)};
}

}  // namespace ostrel_client::service::client
