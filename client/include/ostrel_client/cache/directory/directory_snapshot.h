#pragma once
// One directory listing frozen at the instant it was gathered, which a directory handle keeps and pages
// through, so that a listing never shows an entry twice or skips one while the directory changes.
// Entries are sorted by name bytes and numbered from 3 (0 to 2 are left to the listing's own positions).

#include <string>
#include <vector>

#include "ostrel_client/cache/validity.h"
#include "ostrel_client/vfs.h"

namespace ostrel_client::cache::directory {

// The offset of a snapshot's first entry.
inline constexpr std::uint64_t FIRST_ENTRY_OFFSET = 3;

struct DirectorySnapshot {
  vfs::InodeAttributes directory_attributes;
  std::vector<vfs::DirectoryEntry> entries;
  Instant gather_time;
};

// DirectorySnapshot { entry_count: 2, gather_time: Instant { .. }, directory_attributes: InodeAttributes { ..
// } }
void debug_fmt(std::string& out, const DirectorySnapshot& snapshot);

}  // namespace ostrel_client::cache::directory
