/*
 * Computes a reflected ECMA CRC-64 over a byte span, continuing from init, through the C wrapper
 * that picks the routine for the platform.
 */
#include "sollan_common/crc.h"

#include "crc64_wrapper.h"

namespace sollan_common::crc {

std::uint64_t crc64_ecma_refl_with_init(std::uint64_t init, std::span<const std::uint8_t> bytes) {
  return crc64_ecma_refl_wrapper(init, bytes.data(), bytes.size());
}

}  // namespace sollan_common::crc
