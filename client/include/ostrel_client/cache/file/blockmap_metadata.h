#pragma once
// The one metadata entry of each cached file: which pages hold unflushed local writes, the file size as
// local writes and size changes left it, its pending whiteouts, and the state of its running flush. Its
// lock serialises every data operation of the file; page locks are taken inside it.
//
// Flush states: idle -> flushing (`snapshot_for_flush`: the oldest state of each page and the whiteouts
// within the flush's bound frozen, the bound's size as the size snapshot; later changes stay dirty) ->
// portions handed out by `get_dirty_data`, each marked clean after its commit, in the order they were
// handed out -> idle once `get_dirty_data` has found nothing left and every portion is clean. A flush whose
// commit failed stays flushing, and the file's entry and frozen pages stay pinned.
//
// Pending works of one file are flushed one after another, in the order they were made. A change of later
// work first keeps, as versions, the pages and whiteouts that an earlier work still to be flushed changed
// last (`CachedDataPage::versions`, `WhiteoutCache::versions`), so each flush carries its own work's state
// of the file: nothing of a later change, and nothing of its own change left out.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "ostrel_client/cache/file/whiteout.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/bytes/range.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache::file {

// Dirty page starts with the nonce of the latest write to each.
using DirtyPages = std::map<std::uint64_t, vfs::RequestNonce>;

// One portion of a running flush: the file range that `get_dirty_data` covered, and once its commit is
// reported, the nonce it was committed with.
struct FlushPortion {
  sollan_common::bytes::Range<> range;
  std::optional<vfs::RequestNonce> committed;
};
// FlushPortion { range: Range(0, 32768), committed: None }
void debug_fmt(std::string& out, const FlushPortion& portion);

// Portions may commit in any order, but a page that two portions share must not become clean (and so
// evictable, and read again from the server) before the earlier portion's bytes are committed: a portion's
// range becomes clean only once every portion handed out before it has.
struct FlushProgress {
  std::deque<FlushPortion> handed_out;  // in the order they were handed out; committed ones wait at the back
  bool exhausted = false;               // `get_dirty_data` found nothing left
  vfs::RequestNonce nonce;              // the flush's own: the highest of the frozen changes
  std::optional<vfs::RequestNonce> synced;  // the highest nonce a portion was committed with
};
// FlushProgress { handed_out: [..], exhausted: false, nonce: RequestNonce(3), synced: None }
void debug_fmt(std::string& out, const FlushProgress& progress);

class BlockmapMetadata {
 public:
  explicit BlockmapMetadata(sollan_common::types::InodeIdV1 inode) : inode_id(inode) {}

  bool is_evictable() const noexcept {
    return !actively_flushing && data_dirty.empty() && versioned_pages.empty() &&
           whiteout_cache.versions.empty();
  }

  sollan_common::types::InodeIdV1 inode_id;
  DirtyPages data_dirty;                          // not yet taken by a flush
  std::optional<DirtyPages> data_dirty_snapshot;  // taken by the running flush and not yet clean
  DirtyPages versioned_pages;                     // pages keeping versions, with the oldest one's nonce
  bool is_deleted = false;
  std::optional<std::uint64_t> current_file_size;  // none until the first dirty write or size change
  WhiteoutCache whiteout_cache;
  bool actively_flushing = false;
  std::optional<std::uint64_t> current_file_size_snapshot;
  bool returned_whiteouts = false;  // the running flush handed out its whiteout pieces
  FlushProgress flush_progress;
};

// BlockmapMetadata { inode_id: InodeId(0x5), data_dirty: {}, ..., flush_progress: FlushProgress { .. } }
void debug_fmt(std::string& out, const BlockmapMetadata& metadata);

}  // namespace ostrel_client::cache::file
