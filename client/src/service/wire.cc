/*
 * Formats the response_data oneof of a response's protobuf as debug text.
 */
#include "ostrel_client/service/wire.h"

#include "sollan_common/debug.h"

namespace ostrel_client::service {

std::string response_text(const NetworkResponse& response) {
  return sollan_common::debug::debug(sollan_common::proto::oneof(response.response, "response_data"));
}

}  // namespace ostrel_client::service
