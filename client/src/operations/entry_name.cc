/*
 * Rejects with InvalidArguments any name that is empty, "." or "..", longer than
 * MAX_ENTRY_NAME_LENGTH bytes, or holding a slash or a NUL byte; every other byte sequence passes.
 */
#include "ostrel_client/operations/entry_name.h"

#include <string_view>

namespace ostrel_client::operations {

std::expected<void, err::FileError> validate_entry_name(
    const sollan_common::types::DirectoryEntryName& name) {
  const std::string_view bytes = name.bytes();
  const bool refused = bytes.empty() || bytes == "." || bytes == ".." ||
                       bytes.size() > MAX_ENTRY_NAME_LENGTH ||
                       bytes.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
  if (refused) return std::unexpected(err::FileError::Kind::InvalidArguments);
  return {};
}

}  // namespace ostrel_client::operations
