/*
 * Stamps the operation id, the slot and, when one is given, the requesting user's uid and gid onto
 * a request, and wraps it as a shared immutable message with no attachments.
 */
#include "ostrel_client/service/network/request_sender.h"

namespace ostrel_client::service::network {

std::shared_ptr<const RequestMessage> prepared_request(file_protocol::RequestOperation request,
                                                       std::uint64_t operation_id, std::uint32_t slot,
                                                       std::optional<UnixUserV1> user) {
  request.set_operation_id(operation_id);
  request.set_slot_id(slot);
  if (user) {
    request.mutable_requesting_user()->set_uid(user->uid);
    request.mutable_requesting_user()->set_gid(user->gid);
  }
  return std::make_shared<const RequestMessage>(RequestMessage{std::move(request), {}});
}

}  // namespace ostrel_client::service::network
