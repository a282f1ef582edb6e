#pragma once
// The request data each service operation sends, and how each operation reads its answer. Plain functions
// of messages, so that every request shape and every answer kind is tested without a network. A request
// comes back as a `RequestOperation` holding only its request data; the sender adds the operation id, the
// slot and the caller. Every inode location put into a request names location 0.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/err.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/service/wire.h"
#include "ostrel_client/vfs.h"

namespace ostrel_client::service::client {

using Request = file_protocol::RequestOperation;

Request reserve_inodes_request(std::uint64_t count);
Request get_attributes_request(InodeIdV1 inode);
Request lookup_request(InodeIdV1 parent, const DirectoryEntryName& name);
// Offset and verifier are written exactly when given.
Request read_directory_request(InodeIdV1 directory, std::optional<std::uint64_t> offset,
                               std::optional<std::uint64_t> offset_verifier);
Request get_extended_attribute_request(InodeIdV1 inode, std::span<const std::uint8_t> name);
Request list_extended_attributes_request(InodeIdV1 inode);
// Both routes' requests have the same shape.
Request read_request(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length, ReadRoute route);
Request checkout_request(InodeIdV1 inode, CheckoutForce force);
Request checkin_request(InodeIdV1 inode);
Request checkin_all_request();
Request conditional_create_request(InodeIdV1 parent, const DirectoryEntryName& name, InodeIdV1 new_inode,
                                   vfs::InodeAttributes attributes);
Request set_immutable_request(InodeIdV1 inode);
Request set_mutable_request(InodeIdV1 inode);
Request list_immutable_subtrees_request();
Request ping_request(std::uint64_t client_send_timestamp_ns);
// `checkpoint_id` is a fresh random UUID in its hyphenated lower-case text form.
Request create_checkpoint_request(std::string_view name, std::string checkpoint_id);
// A new random version-4 UUID, hyphenated and lower case.
std::string new_checkpoint_id();

// Readers of the answers; "the response text" in their errors is `response_text`.
std::expected<std::pair<std::uint64_t, std::uint64_t>, err::FileError> read_reserve_inodes(
    const NetworkResponse& response);
// An answer without attributes or nonce logs a warning and is BadFileHandle.
std::expected<std::pair<vfs::InodeAttributes, vfs::JournalNonce>, err::FileError> read_get_attributes(
    InodeIdV1 inode, const NetworkResponse& response);
std::expected<LookupResponse, err::FileError> parse_lookup_response(const NetworkResponse& response);
std::expected<file_protocol::ReadDirectoryResponse, err::FileError> parse_readdir_response(
    const NetworkResponse& response);
std::expected<std::optional<vfs::Bytes>, err::FileError> read_extended_attribute(
    const NetworkResponse& response);
std::expected<void, err::FileError> read_extended_attribute_names(const NetworkResponse& response,
                                                                  std::set<XattrName>& names);
// The answer's attachment, whatever the answer's kind.
std::expected<ResponseAttachment, err::FileError> read_inode_data(NetworkResponse response);
std::expected<std::uint32_t, err::FileError> read_checkin_all(const NetworkResponse& response);
std::expected<std::vector<InodeIdV1>, err::FileError> read_immutable_subtrees(
    const NetworkResponse& response);
std::expected<std::pair<std::vector<InodeIdV1>, vfs::JournalNonce>, err::FileError> read_conditional_create(
    const NetworkResponse& response);
std::expected<vfs::JournalNonce, err::FileError> read_create_checkpoint(const NetworkResponse& response);

// The two answers of a lookup sent with a directory read in one batch, matched by operation id; a failed
// lookup of a missing name is an empty lookup answer, a failed directory read an empty page.
std::expected<std::pair<std::optional<LookupResponse>, std::optional<file_protocol::ReadDirectoryResponse>>,
              err::FileError>
read_lookup_with_readdir(std::vector<OperationResult> results, std::uint64_t lookup_id,
                         std::uint64_t readdir_id);

}  // namespace ostrel_client::service::client
