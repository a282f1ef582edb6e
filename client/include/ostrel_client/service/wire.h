#pragma once
// The shapes in which the service layer hands requests to the transport and reads its answers: batches of
// request messages whose attachments are chains over page snapshots, decoded response messages whose
// attachments live in arena blocks, and `NetworkResponse`, the answer to one operation that succeeded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ostrel_client/err.h"
#include "sollan_common/bytes/chain.h"
#include "sollan_common/bytes/cow.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/raw.h"
#include "sollan_common/network/response.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_client::service {

namespace file_protocol = ::file_protocol;

using PageSnapshot = sollan_common::bytes::SnapshottedCowBuffer;
using DataChain = sollan_common::bytes::ChainBuffer<PageSnapshot>;

using RequestAttachment = sollan_common::network::Attachment<PageSnapshot>;
using RequestMessage = sollan_common::network::Message<RequestAttachment>;
using RequestBatch = sollan_common::network::Batch<RequestAttachment>;

using AttachmentBlock = sollan_common::network::ArenaBlock;
using ResponseMessage =
    sollan_common::network::DecodedMessage<file_protocol::ResponseOperation, AttachmentBlock>;
using ResponseBatch = sollan_common::network::DecodedBatch<file_protocol::ResponseOperation, AttachmentBlock>;
using ResponseAttachment = sollan_common::network::ArcAttachment<AttachmentBlock>;
// What the transport gives for one sent batch.
using NetworkOutcome =
    std::expected<sollan_common::network::Response<ResponseBatch>, sollan_common::network::NetworkError>;

// The decoded answer to one operation whose status was Ok. `response` keeps its response data, the
// delegations issued, the hints and the operation id; its status and error message are not kept.
struct NetworkResponse {
  file_protocol::ResponseOperation response;
  std::optional<ResponseAttachment> attachment;  // the response's only attachment

  std::uint64_t operation_id() const { return response.operation_id(); }
};

// The debug form of the optional response data: None, or Some followed by the data in parentheses.
std::string response_text(const NetworkResponse& response);

// One operation's result within a batch.
using OperationResult = std::expected<NetworkResponse, err::FileError>;

}  // namespace ostrel_client::service
