/*
 * Hands out pairs of hash keys: each thread seeds one pair from std::random_device once, then
 * bumps the first key on every call.
 */
#include "ostrel_client/cache/engine/keyed_hash.h"

#include <cstdint>
#include <random>

namespace ostrel_client::cache::engine::detail {

HashKeys next_hash_keys() {
  thread_local HashKeys keys = [] {
    std::random_device source;
    const auto draw = [&source] { return (std::uint64_t{source()} << 32) | source(); };
    return HashKeys{draw(), draw()};
  }();
  ++keys.first;
  return keys;
}

}  // namespace ostrel_client::cache::engine::detail
