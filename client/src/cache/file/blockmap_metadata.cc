/*
 * Debug text for one flush portion, a flush's progress and a file's block map metadata, each
 * written as a named struct listing its fields.
 */
#include "ostrel_client/cache/file/blockmap_metadata.h"

#include "sollan_common/debug.h"

namespace ostrel_client::cache::file {

void debug_fmt(std::string& out, const FlushPortion& portion) {
  sollan_common::debug::StructWriter(out, "FlushPortion")
      .field("range", portion.range)
      .field("committed", portion.committed)
      .finish();
}

// Prints the outstanding portions with their commit nonces, whether the dirty data is exhausted,
// the flush nonce and the highest synced nonce.
void debug_fmt(std::string& out, const FlushProgress& progress) {
  sollan_common::debug::StructWriter(out, "FlushProgress")
      .field("handed_out", progress.handed_out)
      .field("exhausted", progress.exhausted)
      .field("nonce", progress.nonce)
      .field("synced", progress.synced)
      .finish();
}

// Prints the live dirty state beside its flush snapshots (data_dirty_snapshot,
// current_file_size_snapshot, returned_whiteouts), so both sides of an ongoing flush show in one
// dump.
void debug_fmt(std::string& out, const BlockmapMetadata& metadata) {
  sollan_common::debug::StructWriter(out, "BlockmapMetadata")
      .field("inode_id", metadata.inode_id)
      .field("data_dirty", metadata.data_dirty)
      .field("data_dirty_snapshot", metadata.data_dirty_snapshot)
      .field("versioned_pages", metadata.versioned_pages)
      .field("is_deleted", metadata.is_deleted)
      .field("current_file_size", metadata.current_file_size)
      .field("whiteout_cache", metadata.whiteout_cache)
      .field("actively_flushing", metadata.actively_flushing)
      .field("current_file_size_snapshot", metadata.current_file_size_snapshot)
      .field("returned_whiteouts", metadata.returned_whiteouts)
      .field("flush_progress", metadata.flush_progress)
      .finish();
}

}  // namespace ostrel_client::cache::file
