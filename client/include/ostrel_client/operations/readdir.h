#pragma once
// Paging through a directory listing: the cursor that names where the next page of a directory handle's
// snapshot starts (the decimal text that JavaScript passes back as `nextCursor`), and one page of entries.
// A page is cut from the snapshot the handle keeps, so paging never shows an entry twice or skips one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_client/err.h"
#include "ostrel_client/vfs.h"

namespace ostrel_client::operations::readdir {

// Attribute loads of a first page's entries running at once.
inline constexpr std::size_t MAX_CONCURRENT_ATTRIBUTE_FETCHES = 32;

class DirectoryCursor {
 public:
  // Decimal digits, no sign, no leading zeros.
  static std::string encode(std::uint64_t position);
  // Digits with an optional leading "+", leading zeros allowed, within 64 bits; anything else is
  // `InvalidArguments`.
  static std::expected<std::uint64_t, err::FileError> decode(std::string_view text);
};

struct DirectoryPage {
  std::vector<vfs::DirectoryEntry> entries;
  std::optional<std::string> next_cursor;  // none at the end of the listing
};

}  // namespace ostrel_client::operations::readdir
