/*
 * Picks a shard for an inode by hashing its 64-bit id with SipHash (zero keys, 1 compression round
 * and 3 finalization rounds) and taking the result modulo SHARD_COUNT. The hash reads its input as
 * little-endian 64-bit words.
 */
#include "ostrel_client/cache/file/shard_hash.h"

#include <array>
#include <bit>

namespace ostrel_client::cache::file {

namespace {

// count is at most 8, and a count of 0 yields 0.
std::uint64_t load_le(const std::uint8_t* bytes, std::size_t count) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word, unsigned rounds) noexcept {
    v3 ^= word;
    for (unsigned i = 0; i < rounds; ++i) round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t siphash(unsigned compression_rounds, unsigned finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::span<const std::uint8_t> bytes) noexcept {
  // The state starts from the two keys xored with the algorithm's fixed constants.
  State state{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
              k1 ^ 0x7465646279746573ull};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) state.absorb(load_le(bytes.data() + i, 8), compression_rounds);
  // Packs the 0 to 7 leftover bytes with the input length's low byte in the top byte. An 8-byte
  // input gives just 8 << 56.
  const std::uint64_t last =
      load_le(bytes.data() + whole, bytes.size() - whole) | (std::uint64_t{bytes.size() & 0xff} << 56);
  state.absorb(last, compression_rounds);
  // Marks the switch from compression to finalization.
  state.v2 ^= 0xff;
  for (unsigned i = 0; i < finalization_rounds; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::size_t shard_index(sollan_common::types::InodeIdV1 inode) noexcept {
  std::array<std::uint8_t, 8> bytes;
  // The id is split little-endian whatever the host's byte order, so an inode maps to the same
  // shard on every host.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(inode.value >> (8 * i));
  return static_cast<std::size_t>(siphash(1, 3, 0, 0, bytes) % SHARD_COUNT);
}

}  // namespace ostrel_client::cache::file
