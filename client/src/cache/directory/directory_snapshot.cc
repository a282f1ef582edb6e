/*
 * Formats a directory snapshot for debugging, printing the entry count rather than the entries.
 */
#include "ostrel_client/cache/directory/directory_snapshot.h"

#include "sollan_common/debug.h"

namespace ostrel_client::cache::directory {

void debug_fmt(std::string& out, const DirectorySnapshot& snapshot) {
  std::string gather_time;
  // The instant is formatted into its own string first, then inserted as a raw field.
  debug_fmt_instant(gather_time, snapshot.gather_time);
  sollan_common::debug::StructWriter(out, "DirectorySnapshot")
      .field("entry_count", snapshot.entries.size())
      .raw_field("gather_time", gather_time)
      .field("directory_attributes", snapshot.directory_attributes)
      .finish();
}

}  // namespace ostrel_client::cache::directory
