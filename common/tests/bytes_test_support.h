#pragma once
// Helpers shared by the byte-buffer tests: the text of a panic, and byte vectors of a fill value or a
// pattern.

#include <cstdint>
#include <string>
#include <vector>

#include "sollan_common/panic.h"

namespace sollan_common::bytes::testing {

// The text of the panic that `action` raises, or "<no panic>".
template <class F>
std::string panic_text(F&& action) {
  try {
    action();
  } catch (const Panic& stop) {
    return stop.what();
  }
  return "<no panic>";
}

inline std::vector<std::uint8_t> filled(std::size_t length, std::uint8_t value) {
  return std::vector<std::uint8_t>(length, value);
}

// Bytes whose value is their position plus `seed`, modulo 251, so that misplaced bytes show.
inline std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return bytes;
}

}  // namespace sollan_common::bytes::testing
