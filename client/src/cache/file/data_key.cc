/*
 * Debug text for a file data cache key: a page key shows its start offset, the metadata key only
 * its kind.
 */
#include "ostrel_client/cache/file/data_key.h"

#include "sollan_common/debug.h"

namespace ostrel_client::cache::file {

void debug_fmt(std::string& out, const DataKey& key) {
  if (key.is_page()) {
    sollan_common::debug::TupleWriter(out, "Page").field(key.page_start).finish();
  } else {
    out.append("Metadata");
  }
}

}  // namespace ostrel_client::cache::file
