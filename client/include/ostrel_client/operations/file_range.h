#pragma once
// The bound every byte range of a data operation keeps: its end must fit a signed 64-bit file offset, as
// the server's arithmetic and the caches' page ranges assume. A range past it is refused before any lock
// or cache reservation is taken, so an overflowing end never reaches the caches' invariants.

#include <cstdint>
#include <expected>

#include "ostrel_client/err.h"

namespace ostrel_client::operations {

inline constexpr std::uint64_t MAX_FILE_END = 0x7fff'ffff'ffff'ffff;

// `InvalidArguments` when offset + length overflows or passes `MAX_FILE_END`.
inline std::expected<void, err::FileError> validate_file_range(std::uint64_t offset, std::uint64_t length) {
  if (offset > MAX_FILE_END || length > MAX_FILE_END - offset) {
    return std::unexpected(err::FileError::Kind::InvalidArguments);
  }
  return {};
}

}  // namespace ostrel_client::operations
