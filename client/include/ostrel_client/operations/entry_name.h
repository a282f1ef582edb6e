#pragma once
// The one test of a directory entry name that an operation is handed by its caller. Names reach the
// server and the caches as raw bytes, so a name that a path walk would read as something else (empty,
// ".", "..", one holding "/" or NUL) or that no directory can hold is refused before anything is asked.

#include <cstddef>
#include <expected>

#include "ostrel_client/err.h"
#include "sollan_common/types.h"

namespace ostrel_client::operations {

inline constexpr std::size_t MAX_ENTRY_NAME_LENGTH = 255;  // bytes

// `InvalidArguments` for a name that no entry may have.
std::expected<void, err::FileError> validate_entry_name(const sollan_common::types::DirectoryEntryName& name);

}  // namespace ostrel_client::operations
