// Whiteouts and the flush of the file data cache.

#include <algorithm>
#include <limits>
#include <utility>

#include "entry_checks.h"
#include "ostrel_client/cache/file/file_data_cache.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::file {

namespace {

using sollan_common::bytes::Range;
using sollan_common::debug::dbg;
using sollan_common::debug::debug;
using sollan_common::types::FileOffset;
using sollan_common::types::InodeIdV1;

}  // namespace

// Sets the new size first, then records a whiteout over [offset, offset+length) and whitens the
// cached pages. The page outcomes rewrite data_dirty: removed pages leave it, and the rest are
// marked dirty under the outcome's nonce. A zero length stops the task.
void FileDataCache::deallocate(BlockmapMetadata& metadata, FileOffset offset, std::uint64_t length,
                               std::uint64_t new_size, DirtyChange change) const {
  const InodeIdV1 inode = metadata.inode_id;
  OSTREL_LOG_TRACE(log_target, "Applying whiteout at {}, len={}, new_file_size={}", offset.value, length, new_size);
  set_metadata_file_size(metadata, new_size, change.work_start);
  if (length == 0) {
    sollan_common::panic("Whiteout length must be greater than 0 for inode {}, got len={}", debug(inode), length);
  }
  const Range<> range = Range<>::with_len(offset.value, length);
  metadata.whiteout_cache.add(range, change.nonce, change.work_start);
  // Each outcome is either Removed, or a nonce under which the page remains dirty.
  for (const auto& [page_start, outcome] : deallocate_data_range(metadata, range, change)) {
    if (outcome.kind == PageWhiteout::Kind::Removed) {
      metadata.data_dirty.erase(page_start);
    } else {
      metadata.data_dirty.insert_or_assign(page_start, outcome.nonce);
    }
  }
}

// Walks every entry of the inode's partition, not just the pages in range, letting each page
// whiten its overlap. With a change, pages are marked dirty under its nonce; without one, they
// stay clean. Pages reported Removed are deleted from the shard only after the block closes and
// every page guard and the partition view are released.
PageWhiteouts FileDataCache::deallocate_data_range(BlockmapMetadata& metadata, Range<> range,
                                                   std::optional<DirtyChange> change) const {
  const InodeIdV1 inode = metadata.inode_id;
  const Engine& shard = shard_for(inode);
  OSTREL_LOG_TRACE(log_target, "applying new whiteout to range {}", dbg(range));
  const CacheStatus status = change ? CacheStatus::dirty(change->nonce) : CacheStatus::clean();
  PageWhiteouts result;
  {
    const auto partition = shard.get_partition(inode);
    for (const auto& entry : partition.entries) {
      // The file's metadata entry is in the partition too, and its lock is the caller's.
      if (!entry.key().key.is_page()) continue;
      const auto page_guard = entry.write();
      CachedDataPage& page = detail::expect_page(*page_guard, inode, entry.key().key.page_start);
      // A version is kept only for dirty changes and only for pages the range touches.
      if (change && range.overlaps(page.range)) keep_version(metadata, page, change->work_start);
      page.try_whiteout_range(range, result, status);
    }
  }
  for (const auto& [page_start, outcome] : result) {
    if (outcome.kind == PageWhiteout::Kind::Removed) (void)shard.remove({inode, DataKey::page(page_start)});
  }
  return result;
}

// Starts a flush of every change up to bound.up_to. It returns nullopt when nothing in the bound
// is dirty and panics if a flush is already running. It freezes whiteouts, one kept version per
// versioned page, and the dirty pages with no versions into data_dirty_snapshot, then fixes the
// file size. It returns the highest frozen nonce, which also becomes flush_progress.nonce.
std::optional<vfs::RequestNonce> FileDataCache::snapshot_for_flush(const MetadataRef& reference,
                                                                   FlushBound bound) const {
  const InodeIdV1 inode = reference.key().inode_id;
  const Engine& shard = shard_for(inode);
  const auto guard = reference.write();
  BlockmapMetadata& metadata = detail::expect_metadata(*guard, inode);
  OSTREL_LOG_TRACE(log_target,
                   "Snapshotting for flush: inode_id={}, data_dirty={}, whiteout_cache={}, inode_size={}", dbg(inode),
                   dbg(metadata.data_dirty), dbg(metadata.whiteout_cache), dbg(metadata.current_file_size));
  // A change belongs to this flush when its nonce is at most bound.up_to.
  const auto within_bound = [&bound](const auto& entry) { return entry.second <= bound.up_to; };
  const bool dirty_whiteouts = metadata.whiteout_cache.has_dirty(bound.up_to);
  const bool dirty_pages = std::ranges::any_of(metadata.data_dirty, within_bound) ||
                           std::ranges::any_of(metadata.versioned_pages, within_bound);
  if (!dirty_pages && !dirty_whiteouts) return std::nullopt;
  if (metadata.actively_flushing) {
    sollan_common::panic("Inode {} is already actively flushing, and we cannot re-snapshot it.", debug(inode));
  }
  OSTREL_LOG_TRACE(log_target, "Setting inode {} as actively flushing", dbg(inode));
  metadata.actively_flushing = true;
  metadata.returned_whiteouts = false;
  // Starts from the highest nonce among the frozen whiteouts, or nothing when none froze.
  std::optional<vfs::RequestNonce> highest = metadata.whiteout_cache.snapshot_for_flush(bound.up_to);
  const auto note = [&highest](vfs::RequestNonce nonce) {
    // value_or(nonce) lets the first noted nonce set the maximum.
    highest = std::max(highest.value_or(nonce), nonce);
  };
  // Each page goes in its oldest state: a version kept for this work, else its own bytes. Its own bytes
  // wait behind its versions, and bytes changed again after the bound stay dirty for the flush of the work
  // that changed them.
  DirtyPages frozen;
  for (auto it = metadata.versioned_pages.begin(); it != metadata.versioned_pages.end();) {
    // Advancing before the possible erase below keeps the loop iterator valid.
    const auto versioned = it++;
    if (!within_bound(*versioned)) continue;
    const auto [page_start, nonce] = *versioned;
    const auto page = detail::dirty_page_ref(shard, inode, page_start);
    std::optional<vfs::RequestNonce> next;
    {
      const auto page_guard = page.write();
      // Freezes the page's oldest kept version and returns the nonce of the next one, if any. That
      // nonce stays listed so a later flush takes that version.
      next = detail::expect_page(*page_guard, inode, page_start).snapshot_version_for_flush();
    }
    frozen.emplace(page_start, nonce);
    note(nonce);
    if (next) {
      versioned->second = *next;
    } else {
      metadata.versioned_pages.erase(versioned);
    }
  }
  std::vector<std::uint64_t> own;
  for (auto it = metadata.data_dirty.begin(); it != metadata.data_dirty.end();) {
    const auto page = it++;
    if (!within_bound(*page) || frozen.contains(page->first) ||
        metadata.versioned_pages.contains(page->first))
      continue;
    own.push_back(page->first);
    note(page->second);
    // Moves the entry out of data_dirty into frozen; a later write re-adds the page as dirty.
    frozen.insert(metadata.data_dirty.extract(page));
  }
  const Instant now = clock_->now();
  for (const std::uint64_t page_start : own) {
    const auto page = detail::dirty_page_ref(shard, inode, page_start);
    const auto page_guard = page.write();
    detail::expect_page(*page_guard, inode, page_start).snapshot_for_flush(ttl_, now);
  }
  metadata.data_dirty_snapshot = std::move(frozen);
  // This size is carried by every write command of the flush and bounds their offsets.
  metadata.current_file_size_snapshot = bound.file_size;
  if (!highest) {
    sollan_common::panic(
        "We didn't find a flushed nonce for inode {}, which means that we will incorrectly leave it marked "
        "as "
        "actively_flushing",
        debug(inode));
  }
  // Fresh progress for the new flush: no portions handed out, and nothing synced yet.
  metadata.flush_progress =
      FlushProgress{.handed_out = {}, .exhausted = false, .nonce = *highest, .synced = std::nullopt};
  return *highest;
}

// Hands out the next portion of the flush. On the first call it includes the whiteout commands. It
// then walks frozen pages from start_offset's page until a page is unfinished, the data passes
// MAX_PORTION_DATA or the pieces reach max_attachments. The portion [start_offset, next_offset) is
// recorded as outstanding. An empty result marks the data exhausted and may end the flush.
std::optional<DirtyData> FileDataCache::get_dirty_data(const MetadataRef& reference, FileOffset start_offset,
                                                       std::size_t max_attachments) const {
  const InodeIdV1 inode = reference.key().inode_id;
  const Engine& shard = shard_for(inode);
  const auto guard = reference.write();
  BlockmapMetadata& metadata = detail::expect_metadata(*guard, inode);
  if (!metadata.actively_flushing) {
    sollan_common::panic(
        "Attempted to get dirty data from inode {} but state.actively_flushing=false. This indicates a race "
        "condition in the flush state management.",
        debug(inode));
  }
  const std::uint64_t size = metadata.current_file_size_snapshot.value();
  FlushDataAccumulator accumulator(inode, size, max_attachments);
  FileOffset next_offset = start_offset;
  if (!metadata.returned_whiteouts) {
    metadata.whiteout_cache.add_whiteout_commands(inode, size, accumulator.accumulated_commands);
    metadata.returned_whiteouts = true;
  }
  const WhiteoutMap& frozen_whiteouts = *metadata.whiteout_cache.snapshot;
  if (metadata.data_dirty_snapshot) {
    const DirtyPages& frozen = *metadata.data_dirty_snapshot;
    // Begins at the page holding start_offset. For example, with 4096-byte pages, 5000 starts at
    // page 4096.
    for (auto it = frozen.lower_bound(start_offset.align_to_page(CACHE_PAGE_SIZE).value); it != frozen.end(); ++it) {
      const std::uint64_t page_start = it->first;
      const auto page = detail::dirty_page_ref(shard, inode, page_start);
      bool finished;
      {
        const auto page_guard = page.write();
        finished = detail::expect_page(*page_guard, inode, page_start)
                       .get_dirty_data(size, page_start, frozen_whiteouts, accumulator);
      }
      // An unfinished page is taken up again, from its cursor, by the next portion.
      if (!finished) break;
      // next_offset moves only past finished pages. For example, finishing page 8192 makes it
      // 12288.
      next_offset = FileOffset{page_start + CACHE_PAGE_SIZE};
      if (accumulator.total_length > MAX_PORTION_DATA || accumulator.data_pieces() >= max_attachments) break;
    }
  }
  OSTREL_LOG_TRACE(log_target,
                   "Called get_dirty_data from inode {} with offset={}, got accumulated_commands={}, next_offset={}",
                   dbg(inode), start_offset.value, dbg(accumulator.accumulated_commands), next_offset.value);
  if (accumulator.is_empty()) {
    metadata.flush_progress.exhausted = true;
    settle_flush(shard, metadata);
    return std::nullopt;
  }
  std::vector<FlushPiece> pieces = std::move(accumulator).into_vec();
  // Portions are queued in hand-out order, which is the order settle_flush commits them.
  metadata.flush_progress.handed_out.push_back(FlushPortion{Range<>(start_offset.value, next_offset.value), std::nullopt});
  return DirtyData{std::move(pieces), next_offset};
}

// Records that the server synced file_range up to nonce synced. A matching uncommitted portion is
// only marked committed. Any other range has its frozen pages cleaned at once and raises synced.
// Either way, settle_flush then cleans what it can and may end the flush.
void FileDataCache::mark_data_clean(const MetadataRef& reference, vfs::RequestNonce synced, Range<> file_range) const {
  const InodeIdV1 inode = reference.key().inode_id;
  const Engine& shard = shard_for(inode);
  const auto guard = reference.write();
  BlockmapMetadata& metadata = detail::expect_metadata(*guard, inode);
  if (!metadata.actively_flushing) {
    sollan_common::panic("Attempted to mark data clean from inode {} which was not actively flushing", debug(inode));
  }
  OSTREL_LOG_TRACE(log_target, "Marking data clean from inode {} with range {}, data_dirty_snapshot={}", dbg(inode),
                   dbg(file_range), dbg(metadata.data_dirty_snapshot));
  FlushProgress& progress = metadata.flush_progress;
  // The first uncommitted match is taken, so two portions with the same range commit in hand-out
  // order.
  const auto portion = std::find_if(progress.handed_out.begin(), progress.handed_out.end(), [&](const FlushPortion& p) {
    return !p.committed && p.range == file_range;
  });
  if (portion != progress.handed_out.end()) {
    portion->committed = synced;
  } else {
    // A range that no portion covered is taken at its word.
    clean_frozen_pages(shard, metadata, synced, file_range);
    progress.synced = std::max(progress.synced.value_or(synced), synced);
  }
  settle_flush(shard, metadata);
}

// Ends the snapshot of each frozen page whose start lies in the range, or of all frozen pages,
// then drops them from the snapshot. A page frozen with a nonce above synced stops the task.
void FileDataCache::clean_frozen_pages(const Engine& shard, BlockmapMetadata& metadata, vfs::RequestNonce synced,
                                       std::optional<Range<>> range) const {
  if (!metadata.data_dirty_snapshot) return;
  DirtyPages& frozen = *metadata.data_dirty_snapshot;
  const auto first = range ? frozen.lower_bound(range->start()) : frozen.begin();
  // lower_bound of the end excludes a page that starts exactly at the range's end. For example,
  // [4096, 12288) covers pages 4096 and 8192.
  const auto last = range ? frozen.lower_bound(range->end()) : frozen.end();
  for (auto it = first; it != last; ++it) {
    const auto& [page_start, nonce] = *it;
    if (nonce > synced) {
      sollan_common::panic("Written nonce {} should not exceed synced nonce {} for inode {} at offset {}", debug(nonce),
                           debug(synced), debug(metadata.inode_id), page_start);
    }
    const auto page = detail::dirty_page_ref(shard, metadata.inode_id, page_start);
    const auto page_guard = page.write();
    detail::expect_page(*page_guard, metadata.inode_id, page_start).end_snapshot();
  }
  frozen.erase(first, last);
}

// Cleans committed portions only from the front of the queue. If B commits before A, nothing is
// cleaned until A commits, and then both are. The flush ends only once the data is exhausted and
// no portion is outstanding.
void FileDataCache::settle_flush(const Engine& shard, BlockmapMetadata& metadata) const {
  FlushProgress& progress = metadata.flush_progress;
  while (!progress.handed_out.empty() && progress.handed_out.front().committed) {
    const FlushPortion portion = progress.handed_out.front();
    progress.handed_out.pop_front();
    clean_frozen_pages(shard, metadata, *portion.committed, portion.range);
    progress.synced = std::max(progress.synced.value_or(*portion.committed), *portion.committed);
  }
  if (!progress.exhausted || !progress.handed_out.empty()) return;
  // Without any committed portion or synced range, the flush's own nonce is used.
  end_flush(shard, metadata, progress.synced.value_or(progress.nonce));
}

// Finishes the flush: cleans the remaining frozen pages and checks that the whiteouts were handed
// out. It then clears the whiteout snapshot up to synced, re-whitening page data for the whiteouts
// that returns, and resets the flush state.
void FileDataCache::end_flush(const Engine& shard, BlockmapMetadata& metadata, vfs::RequestNonce synced) const {
  // Frozen pages that no portion covered carried no bytes to send: every byte of them was past the size or
  // under a frozen whiteout.
  clean_frozen_pages(shard, metadata, synced, std::nullopt);
  OSTREL_LOG_TRACE(log_target, "Marking data in inode {} as no longer dirty", dbg(metadata.inode_id));
  if (!metadata.returned_whiteouts) {
    sollan_common::panic("Attempted to mark data clean from inode {} without flushing whiteouts, perhaps flush was skipped",
                         debug(metadata.inode_id));
  }
  for (const auto& [start, whiteout] : metadata.whiteout_cache.clear_snapshot(synced)) {
    // Zeros again what a later write did not cover, in case anything was cached there meanwhile.
    (void)deallocate_data_range(metadata, whiteout.range, std::nullopt);
  }
  // snapshot_for_flush panics while this is set, so clearing it lets the next flush start.
  metadata.actively_flushing = false;
  metadata.data_dirty_snapshot.reset();
  metadata.flush_progress = FlushProgress{};
}

}  // namespace ostrel_client::cache::file
