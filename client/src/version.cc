/*
 * Encodes the build's CLIENT_VERSION into a 32-bit number through the shared version helper.
 */
#include "ostrel_client/version.h"

#include "sollan_common/version.h"

namespace ostrel_client::version {

std::uint32_t get_client_version() {
  return sollan_common::version::encode_client_version(CLIENT_VERSION);
}

}  // namespace ostrel_client::version
