/*
 * Checks crc64_ecma_refl_with_init against a byte-at-a-time reference. It covers a fixed check
 * value and chaining, where an earlier result is passed back as the init. It also checks that
 * empty input returns the init unchanged and that the two agree over many lengths, offsets and
 * split points.
 */
#include "sollan_common/crc.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string_view>
#include <vector>

namespace sollan_common::crc {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The definition: byte-at-a-time over the table of the reversed ECMA-182 polynomial.
std::uint64_t reference_crc(std::uint64_t init, std::span<const std::uint8_t> bytes) {
  // The 256-entry table is built once, on the first call.
  static const auto table = [] {
    std::array<std::uint64_t, 256> t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
      std::uint64_t value = i;
      // Reflected form: shift right, and fold in the polynomial whenever the bit shifted out is 1.
      for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xC96C5795D7870F42ULL : 0);
      t[i] = value;
    }
    return t;
  }();
  // Inverting on entry and on exit is what lets an earlier result serve as the init, since the
  // entry inversion undoes the previous final one; with no bytes the two inversions cancel and
  // init comes back.
  std::uint64_t crc = ~init;
  for (const std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

TEST(Crc64, CheckValueAndChaining) {
  EXPECT_EQ(crc64_ecma_refl_with_init(0, bytes_of("123456789")), 0x995DC9BBDF1939FAULL);
  const std::uint64_t first = crc64_ecma_refl_with_init(0, bytes_of("1234"));
  EXPECT_EQ(crc64_ecma_refl_with_init(first, bytes_of("56789")), 0x995DC9BBDF1939FAULL);
  for (const std::uint64_t init : {std::uint64_t{0}, std::uint64_t{0x1234}, ~std::uint64_t{0}}) {
    EXPECT_EQ(crc64_ecma_refl_with_init(init, {}), init);
  }
}

// The platform routine works in wide blocks; lengths and alignments around its block sizes, and chaining
// at every split point, must all agree with the byte-at-a-time definition.
TEST(Crc64, MatchesTheDefinitionForAnyLengthAlignmentAndSplit) {
  std::mt19937_64 random(42);
  std::vector<std::uint8_t> data(1100);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  // Offsets 0 to 7 vary the alignment, and lengths run from 0 up to 300 minus the offset.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; length + offset <= 300; ++length) {
      const std::span<const std::uint8_t> piece(data.data() + offset, length);
      ASSERT_EQ(crc64_ecma_refl_with_init(0x5a5a, piece), reference_crc(0x5a5a, piece))
          << offset << "+" << length;
    }
  }
  const std::span<const std::uint8_t> whole(data);
  const std::uint64_t expected = reference_crc(0, whole);
  EXPECT_EQ(crc64_ecma_refl_with_init(0, whole), expected);
  // Steps of 37 test splits 0, 37, and so on up to 1073 of the 1100 bytes, each tail chained from
  // the CRC of its head.
  for (std::size_t split = 0; split <= whole.size(); split += 37) {
    const std::uint64_t head = crc64_ecma_refl_with_init(0, whole.first(split));
    EXPECT_EQ(crc64_ecma_refl_with_init(head, whole.subspan(split)), expected) << split;
  }
}

}  // namespace
}  // namespace sollan_common::crc
