#pragma once
// The CRC-64 of written data: reflected CRC-64 with the ECMA-182 polynomial (with initial value 0, the
// CRC-64/XZ checksum), computed by ISA-L.

#include <cstdint>
#include <span>

namespace sollan_common::crc {

// Passing the CRC of a first piece as `init` of the next gives the CRC of both joined, so chained buffers
// are summed piece by piece; an empty piece returns `init` unchanged.
std::uint64_t crc64_ecma_refl_with_init(std::uint64_t init, std::span<const std::uint8_t> bytes);

}  // namespace sollan_common::crc
