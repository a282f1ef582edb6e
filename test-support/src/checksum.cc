/*
 * Computes a 64-bit reflected CRC one byte at a time, using a 256-entry table built at compile
 * time. The register starts at all ones and the result is inverted.
 */
#include "ostrel_test_support/checksum.h"

#include <array>

namespace ostrel_test_support {

namespace {

constexpr std::uint64_t kReflectedPolynomial = 0xc96c5795d7870f42;

// Entry b is the register after shifting b's eight bits through the polynomial, least significant
// bit first.
constexpr std::array<std::uint64_t, 256> make_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t byte = 0; byte < 256; ++byte) {
    std::uint64_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = make_table();

}  // namespace

std::uint64_t crc64(std::string_view bytes) {
  std::uint64_t crc = ~std::uint64_t{0};
  for (const char byte : bytes) crc = kTable[(crc ^ static_cast<std::uint8_t>(byte)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace ostrel_test_support
