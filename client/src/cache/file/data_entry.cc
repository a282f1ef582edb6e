/*
 * A file data cache entry is either one data page or the file's block map metadata; the overwrite
 * check, the eviction check and the debug text dispatch on which.
 */
#include "ostrel_client/cache/file/data_entry.h"

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::file {

bool DataEntry::can_overwrite(const DataEntry& cached) const {
  // The engine offers a replacement only of the same kind. A mismatch stops the task; otherwise
  // the overwrite is always allowed.
  if (value_.index() != cached.value_.index()) {
    sollan_common::panic("assertion failed: offered and cached DataEntry are of the same kind");
  }
  return true;
}

bool DataEntry::is_evictable() const {
  if (const auto* page = this->page()) return page->is_evictable();
  return metadata()->is_evictable();
}

void debug_fmt(std::string& out, const DataEntry& entry) {
  if (const auto* page = entry.page()) {
    sollan_common::debug::TupleWriter(out, "Page").field(*page).finish();
  } else {
    sollan_common::debug::TupleWriter(out, "Metadata").field(*entry.metadata()).finish();
  }
}

}  // namespace ostrel_client::cache::file
