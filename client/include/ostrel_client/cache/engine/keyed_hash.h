#pragma once
// The hasher of the engine's maps: the key's standard hash scrambled under two keys drawn at random for
// each map, so where a key lands differs from map to map and from run to run, and names that a peer
// chooses cannot be aimed at one bucket of a map whose keys it does not know.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace ostrel_client::cache::engine {

namespace detail {
// Two keys for a new map: drawn from the system's random source once per thread, then stepped per map.
struct HashKeys {
  std::uint64_t first;
  std::uint64_t second;
};
HashKeys next_hash_keys();
}  // namespace detail

template <class K>
class KeyedHash {
 public:
  // The result's bits are well mixed: open-addressing maps may use them without mixing them again.
  using is_avalanching = std::true_type;

  KeyedHash() : keys_(detail::next_hash_keys()) {}

  std::size_t operator()(const K& key) const noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(std::hash<K>()(key)) ^ keys_.first;
    x = (x ^ (x >> 31)) * 0x7FB5D329728EA185ull;
    x = (x ^ (x >> 27) ^ keys_.second) * 0x81DADEF4BC2DD44Dull;
    return static_cast<std::size_t>(x ^ (x >> 33));
  }

 private:
  detail::HashKeys keys_;
};

}  // namespace ostrel_client::cache::engine
