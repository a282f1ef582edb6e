#pragma once
// The longest read the service accepts; a longer read is refused before anything is sent.

#include <cstdint>

namespace ostrel_client::service {

inline constexpr std::uint32_t MAXIMUM_READ_SIZE = 1024 * 1024;

}  // namespace ostrel_client::service
