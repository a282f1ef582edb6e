#pragma once
// The number by which the client reports its version to the service: major * 10000 + minor * 100 +
// patch, read from a version text such as "0.8.0" or "v1.2.3-beta.4".

#include <cstdint>
#include <string_view>

namespace sollan_common::version {

// Never fails: a part that does not read as a number counts as 0; a minor or patch above 99 is clamped
// to 99 with a warning. A code beyond 32 bits (a major above 429496) saturates.
std::uint32_t encode_client_version(std::string_view version);

}  // namespace sollan_common::version
