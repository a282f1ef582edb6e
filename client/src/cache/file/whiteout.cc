/*
 * Tracks the zeroed byte ranges (whiteouts) of one file, keyed by start offset, each with a clean
 * or dirty status. Reads overlay them as zeros on a ReadChain; writes cut holes in them and size
 * changes trim them. Dirty parts older than the current work that get removed are saved in
 * versions, so a flush can still send them. A flush freezes everything dirty up to a nonce into
 * snapshot, turns it into flush pieces with add_whiteout_commands, and ends with clear_snapshot.
 */
#include "ostrel_client/cache/file/whiteout.h"

#include <algorithm>
#include <utility>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::file {

namespace {

using sollan_common::bytes::Range;
using sollan_common::debug::dbg;

// Clean whiteouts never count.
bool dirty_up_to(const Whiteout& whiteout, vfs::RequestNonce up_to) {
  return whiteout.status.is_dirty() && whiteout.status.get_dirty_nonce() <= up_to;
}

std::optional<Range<>> overlap(const Range<>& a, const Range<>& b) {
  const std::uint64_t start = std::max(a.start(), b.start());
  const std::uint64_t end = std::min(a.end(), b.end());
  if (start >= end) return std::nullopt;
  return Range<>(start, end);
}

}  // namespace

void debug_fmt(std::string& out, const Whiteout& whiteout) {
  sollan_common::debug::append(out, std::pair(whiteout.range, whiteout.status));
}

// When a whiteout already starts at the same offset, the old one may be saved as a version, and
// the new range then replaces it even where the old one reached further.
void WhiteoutCache::add(Range<> range, vfs::RequestNonce nonce, vfs::RequestNonce work_start) {
  const auto [at, added] = whiteouts.try_emplace(range.start(), Whiteout{range, CacheStatus::dirty(nonce)});
  if (added) return;
  keep_if_earlier(at->second, at->second.range, work_start);
  at->second = Whiteout{range, CacheStatus::dirty(nonce)};
}

// Keeps the removed part only if it is dirty, older than work_start and not already in a live
// snapshot. With work_start 10 and nonce 8 it is kept if the snapshot covers up to 5, but not if
// it covers up to 8.
void WhiteoutCache::keep_if_earlier(const Whiteout& whiteout, Range<> removed, vfs::RequestNonce work_start) {
  if (removed.empty() || !whiteout.status.is_dirty()) return;
  const vfs::RequestNonce nonce = whiteout.status.get_dirty_nonce();
  if (nonce >= work_start || (snapshot && nonce <= frozen_up_to)) return;
  versions.push_back(Whiteout{removed, whiteout.status});
}

// range is in file offsets and base turns them into chain positions. Range [1000,2000), base 1000
// and whiteout [1500,3000) give 500 zeros at position 500.
void WhiteoutCache::apply_whiteouts_over(Range<> range, std::uint64_t base, ReadChain& chain) const {
  for (const auto& [start, whiteout] : whiteouts) {
    if (whiteout.range.start() >= range.end()) break;
    const auto zeroed = overlap(range, whiteout.range);
    if (!zeroed) continue;
    OSTREL_LOG_TRACE(log_target, "Applying overlap from whiteout {}", dbg(*zeroed));
    chain.apply_over(zeroed->start() - base, ReadChain::Item::StaticZeroData{zeroed->len()});
  }
}

// Rebuilds the map: each whiteout minus the written range leaves up to two pieces, keyed by their
// own starts and keeping the status. Whiteout [0,100) with a write of [40,60) becomes [0,40) and
// [60,100), and [40,60) goes to keep_if_earlier.
void WhiteoutCache::clear_whiteout_on_write(Range<> written, vfs::RequestNonce work_start) {
  if (written.empty() || whiteouts.empty()) return;
  const bool tracing = sollan_common::log::enabled(sollan_common::log::Level::Trace, log_target);
  WhiteoutMap before;
  // The copy is made only when tracing, since it exists just for the log line.
  if (tracing) before = whiteouts;
  WhiteoutMap after;
  for (const auto& [start, whiteout] : whiteouts) {
    const std::vector<Range<>> remaining = whiteout.range.subtract(written);
    OSTREL_LOG_TRACE(log_target, "comparing {} to {}, remaining={}", dbg(whiteout.range), dbg(written),
                     dbg(remaining));
    for (const Range<>& piece : remaining) after.insert_or_assign(piece.start(), Whiteout{piece, whiteout.status});
    if (const auto removed = overlap(whiteout.range, written))
      keep_if_earlier(whiteout, *removed, work_start);
  }
  whiteouts = std::move(after);
  if (tracing) {
    OSTREL_LOG_TRACE(log_target, "After write, whiteout cache from {} to {}", dbg(before), dbg(whiteouts));
  }
}

// Whiteouts starting at or past size are dropped, and ones crossing it are cut to end there; the
// parts removed go to keep_if_earlier. With size 100, [100,200) is dropped and [50,150) becomes
// [50,100), offering [100,150).
void WhiteoutCache::set_file_size(std::uint64_t size, vfs::RequestNonce work_start) {
  const auto past = whiteouts.lower_bound(size);
  for (auto it = past; it != whiteouts.end(); ++it) keep_if_earlier(it->second, it->second.range, work_start);
  whiteouts.erase(past, whiteouts.end());
  for (auto& [start, whiteout] : whiteouts) {
    if (whiteout.range.end() <= size) continue;
    keep_if_earlier(whiteout, Range<>(size, whiteout.range.end()), work_start);
    whiteout.range = Range<>(whiteout.range.start(), size);
  }
}

bool WhiteoutCache::has_dirty(vfs::RequestNonce up_to) const {
  const auto within = [up_to](const Whiteout& whiteout) { return dirty_up_to(whiteout, up_to); };
  return std::ranges::any_of(whiteouts, [&](const auto& entry) { return within(entry.second); }) ||
         std::ranges::any_of(versions, within);
}

// Requires no live snapshot. Live whiteouts are copied and stay until clear_snapshot, while
// versions are moved out. Returns the highest frozen nonce, or nullopt when nothing qualifies.
// frozen_up_to makes keep_if_earlier skip parts the snapshot already holds.
std::optional<vfs::RequestNonce> WhiteoutCache::snapshot_for_flush(vfs::RequestNonce up_to) {
  if (snapshot) sollan_common::panic("assertion failed: self.snapshot.is_none()");
  WhiteoutMap frozen;
  std::optional<vfs::RequestNonce> highest;
  const auto freeze = [&](const Whiteout& whiteout) {
    // The parts of one work's whiteouts do not overlap; should two start together, the longer zeros both.
    const auto [at, added] = frozen.try_emplace(whiteout.range.start(), whiteout);
    if (!added && whiteout.range.end() > at->second.range.end()) at->second = whiteout;
    // On the first call value_or falls back to the whiteout's own nonce, so highest starts from
    // it.
    highest = std::max(highest.value_or(whiteout.status.get_dirty_nonce()), whiteout.status.get_dirty_nonce());
  };
  for (const auto& [start, whiteout] : whiteouts) {
    if (dirty_up_to(whiteout, up_to)) freeze(whiteout);
  }
  std::erase_if(versions, [&](const Whiteout& version) {
    if (!dirty_up_to(version, up_to)) return false;
    freeze(version);
    return true;
  });
  snapshot = std::move(frozen);
  frozen_up_to = up_to;
  return highest;
}

// Drops live whiteouts that are clean or have a nonce at or below synced; newer dirty ones remain.
// Returns the frozen map, or an empty one if there was none.
WhiteoutMap WhiteoutCache::clear_snapshot(vfs::RequestNonce synced) {
  std::erase_if(whiteouts, [synced](const auto& entry) {
    const CacheStatus& status = entry.second.status;
    return !status.is_dirty() || status.get_dirty_nonce() <= synced;
  });
  WhiteoutMap frozen = std::move(snapshot).value_or(WhiteoutMap{});
  // Moving out of the optional leaves it engaged, so it is reset explicitly.
  snapshot.reset();
  return frozen;
}

// Panics without a snapshot, or when an entry's key differs from its start or the entry runs past
// size. Each frozen entry, in start order, becomes one piece carrying the inode, the start offset,
// size and the whiteout's length.
void WhiteoutCache::add_whiteout_commands(sollan_common::types::InodeIdV1 inode, std::uint64_t size,
                                          std::vector<FlushPiece>& pieces) const {
  if (!snapshot) sollan_common::panic("assertion failed: self.snapshot.is_some()");
  for (const auto& [start, whiteout] : *snapshot) {
    if (start != whiteout.range.start()) sollan_common::panic("assertion failed: *offset == range.start");
    if (whiteout.range.end() > size) {
      sollan_common::panic("Whiteout cache item {} exceeds existing file length {}",
                           sollan_common::debug::debug(whiteout), size);
    }
    pieces.push_back(FlushPiece{
        service::client::SerializableWriteFileData{inode, sollan_common::types::FileOffset{start}, size,
                                                   whiteout.range.len(), 0},
        std::nullopt});
  }
}

void debug_fmt(std::string& out, const WhiteoutCache& cache) {
  sollan_common::debug::StructWriter(out, "WhiteoutCache")
      .field("whiteouts", cache.whiteouts)
      .field("snapshot", cache.snapshot)
      .field("versions", cache.versions)
      .finish();
}

}  // namespace ostrel_client::cache::file
