/*
 * Caches one fixed-size page (CACHE_PAGE_SIZE bytes) of an inode's file data in a shared sparse
 * buffer, marked either clean with an expiry or dirty with a request nonce. Reads lay views of the
 * filled bytes onto a ReadChain. Dirty writes overwrite held bytes, while clean data only fills
 * holes. A flush runs in order: snapshot_for_flush freezes the bytes, repeated get_dirty_data
 * calls feed them to an accumulator (flush_cursor records how far they got), and end_snapshot
 * drops the frozen copy. Older dirty contents can be kept in versions by keep_version_before and
 * flushed later through snapshot_version_for_flush.
 */
#include "ostrel_client/cache/file/page.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ostrel_client/cache/file/accumulators.h"
#include "sollan_common/bytes/sparse.h"
#include "sollan_common/bytes/view.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::file {

namespace {

using sollan_common::bytes::Range;
using sollan_common::bytes::RangeSet;
using sollan_common::debug::dbg;

// Returns nullopt when the ranges are disjoint or only touch, e.g. [0,10) and [10,20) give start
// 10 >= end 10.
std::optional<Range<>> intersect(const Range<>& a, const Range<>& b) {
  const std::uint64_t start = std::max(a.start(), b.start());
  const std::uint64_t end = std::min(a.end(), b.end());
  if (start >= end) return std::nullopt;
  return Range<>(start, end);
}

// Keeps a dirty page's nonce from going backward: a page dirty at 7 that gets a write with nonce 5
// stays at 7, while a clean page takes the given nonce.
vfs::RequestNonce raised_nonce(const CacheValidity& validity, vfs::RequestNonce nonce) {
  if (const auto* dirty = validity.as_dirty()) return std::max(dirty->nonce, nonce);
  return nonce;
}

// Takes the first len bytes of the shared zero block, so the range must fit inside that block;
// every caller here passes a range inside one page.
void write_zeros_over(PageBuffer& buffer, const Range<>& in_page) {
  buffer.write_over(in_page.start(), sollan_common::bytes::zero_block().first(in_page.len()));
}

// Writes what it is given into a buffer, from an offset on.
struct BufferFiller {
  // A reference, so a filler must not outlive the buffer it fills.
  sollan_common::bytes::OwnedSparseBuffer& target;
  // Advances by each chunk, so successive write calls land back to back.
  std::uint64_t offset;

  // Reports the whole chunk as taken, so the producer never has to retry a remainder.
  std::size_t write(std::span<const std::uint8_t> bytes) {
    target.write_over(offset, bytes);
    offset += bytes.size();
    return bytes.size();
  }
};

// A new page buffer holding what `buffer` holds now.
std::shared_ptr<PageBuffer> copy_of(const PageBuffer& buffer) {
  // Only the filled ranges are copied, so the copy keeps the same holes as the source.
  sollan_common::bytes::OwnedSparseBuffer copy(CACHE_PAGE_SIZE);
  const RangeSet filled = buffer.get_filled_ranges();
  for (const Range<>& held : filled.ranges()) {
    BufferFiller filler{copy, held.start()};
    // The source streams this range through the filler, possibly in several write calls.
    buffer.write_into(held, filler);
  }
  return std::make_shared<PageBuffer>(std::move(copy));
}

// Panics when the caller's page key disagrees with the start of the page's own range.
void check_page_start(std::uint64_t page_start, const Range<>& range) {
  if (page_start != range.start()) sollan_common::panic("assertion failed: page_offset == self.range.start");
}

}  // namespace

std::string_view metric_label(PopulationSource source) noexcept {
  return source == PopulationSource::Hint ? "hint" : "user_request";
}

void debug_fmt(std::string& out, PopulationSource source) {
  out.append(source == PopulationSource::Hint ? "Hint" : "UserRequest");
}

void debug_fmt(std::string& out, const PageVersion& version) {
  sollan_common::debug::StructWriter(out, "PageVersion")
      .field("nonce", version.nonce)
      .field("bytes", *version.bytes)
      .finish();
}

void debug_fmt(std::string& out, const PageWhiteout& outcome) {
  if (outcome.kind == PageWhiteout::Kind::Removed) {
    out.append("Removed");
  } else {
    sollan_common::debug::TupleWriter(out, "Dirty").field(outcome.nonce).finish();
  }
}

// Every page starts with an empty sparse buffer. It is dirty when a nonce is given, else clean
// from now with the given ttl and no journal nonce, and its flush cursor sits at the page start.
CachedDataPage::CachedDataPage(sollan_common::types::InodeIdV1 inode_id_in, std::uint64_t page_start,
                               std::optional<vfs::RequestNonce> dirty_nonce, PopulationSource source,
                               std::chrono::nanoseconds ttl, Instant now)
    : inode_id(inode_id_in),
      data(std::make_shared<PageBuffer>(sollan_common::bytes::OwnedSparseBuffer(CACHE_PAGE_SIZE))),
      range(Range<>::with_len(page_start, CACHE_PAGE_SIZE)),
      validity(dirty_nonce ? CacheValidity(CacheValidity::Dirty{*dirty_nonce})
                           : CacheValidity::clean(now, ttl, std::nullopt)),
      flush_cursor{page_start},
      population_source(source) {}

// Returns nullopt (a miss) only for an expired clean page that holds no snapshot, so a page under
// flush stays readable past its expiry. Otherwise it returns the population source, even when only
// part of the request is filled and the chain is left with gaps. Panics if the request does not
// overlap the page.
std::optional<PopulationSource> CachedDataPage::try_read(std::uint64_t page_start, std::uint64_t output_position,
                                                         Range<> requested, ReadChain& chain,
                                                         const sollan_common::context::Clock& clock) const {
  check_page_start(page_start, range);
  // An expiration equal to now already counts as expired.
  if (const auto* clean = validity.as_clean(); clean && !snapshot && clean->expiration <= clock.now()) {
    if (sollan_common::log::enabled(sollan_common::log::Level::Trace, log_target)) {
      const Instant now = clock.now();
      std::string expiration;
      debug_fmt_instant(expiration, clean->expiration);
      std::string now_text;
      debug_fmt_instant(now_text, now);
      OSTREL_LOG_TRACE(log_target,
                       "Cached data page at offset {} has expired, treating as cache miss, now={}, expiration={}",
                       page_start, now_text, expiration);
    }
    return std::nullopt;
  }
  const auto overlap = intersect(requested, range);
  if (!overlap) sollan_common::panic("assertion failed: !overlap_range.is_empty()");
  // Page-relative offsets: a page at 4096 and a request of [5000,6000) give [904,1904).
  const Range<> wanted = overlap->shift_backward(page_start);
  OSTREL_LOG_TRACE(log_target,
                   "Trying to read from existing cached page {}, output_offset={}, filled_ranges={}, "
                   "requested_range={}, overlap_range={}, requested_in_page_range={}",
                   page_start, output_position, dbg(data->get_filled_ranges()), dbg(requested), dbg(*overlap),
                   dbg(wanted));
  // Each view holds this pointer, so laid data stays alive even if data is later replaced by a
  // copy.
  const std::shared_ptr<const PageBuffer> buffer = data;
  // With wanted [904,1904), a piece [1000,1200) lands at output_position + 96.
  const auto lay = [&](const Range<>& piece) {
    chain.apply_over(output_position + (piece.start() - wanted.start()),
                     ReadChain::Item::UserData{sollan_common::bytes::BufferView<PageBuffer>(
                         piece.start(), piece.end(), buffer)});
  };
  // A fully filled range needs one view; otherwise one view is laid per filled run inside it.
  if (buffer->is_range_full(wanted.start(), wanted.len())) {
    lay(wanted);
  } else {
    const RangeSet filled = buffer->get_filled_ranges();
    for (const Range<>& held : filled.ranges()) {
      // Filled ranges come in ascending order, so the first run starting at or past the end ends
      // the scan.
      if (held.start() >= wanted.end()) break;
      if (const auto piece = intersect(held, wanted)) lay(*piece);
    }
  }
  return population_source;
}

// The bytes start at file offset data_offset and must cover the part of write_range inside the
// page, else this panics. Example: data_offset 3000, page [4096,8192) and write_range [3000,9000)
// give the intersection [4096,8192), bytes from index 1096 of length 4096, and in_page [0,4096).
void CachedDataPage::write_into(std::span<const std::uint8_t> bytes, Range<> write_range, std::uint64_t data_offset,
                                std::uint64_t page_start, CacheStatus status, PopulationSource source) {
  check_page_start(page_start, range);
  const auto intersection = intersect(write_range, range);
  if (!intersection) {
    sollan_common::panic("write_range={} does not intersect with cached_data_page.range={}",
                         sollan_common::debug::debug(write_range), sollan_common::debug::debug(range));
  }
  if (data_offset > intersection->start() || intersection->end() - data_offset > bytes.size()) {
    sollan_common::panic("assertion failed: data_offset <= intersection.start");
  }
  const Range<> in_page = intersection->shift_backward(page_start);
  const auto written = bytes.subspan(intersection->start() - data_offset, intersection->len());
  // A dirty write overwrites, raises the nonce and is recorded in dirty_since_snapshot. A clean
  // write goes under, filling only holes, so it never replaces bytes the page already holds.
  if (status.is_dirty()) {
    data->write_over(in_page.start(), written);
    validity = CacheValidity::Dirty{raised_nonce(validity, status.get_dirty_nonce())};
    dirty_since_snapshot.add_and_get_differences(in_page.start(), in_page.end());
  } else {
    data->write_under(in_page.start(), written);
  }
  population_source = source;
  OSTREL_LOG_TRACE(log_target,
                   "inserting data into page {}, file_range={}, page_range={}, range_in_page={}, status={}, "
                   "filled_ranges={}, dirty_since_snapshot={}",
                   page_start, dbg(*intersection), dbg(range), dbg(in_page), dbg(status),
                   dbg(data->get_filled_ranges()), dbg(dirty_since_snapshot));
}

// Requires a dirty page with no snapshot. The page is marked clean because the snapshot now
// carries its bytes, and a later dirty write makes it dirty again. Clearing dirty_since_snapshot
// and rewinding the cursor start the new flush from nothing.
void CachedDataPage::snapshot_for_flush(std::chrono::nanoseconds ttl, Instant now) {
  if (!validity.is_dirty()) sollan_common::panic("assertion failed: matches!(self.validity, CacheValidity::Dirty(_))");
  if (snapshot) sollan_common::panic("assertion failed: self.snapshot.is_none()");
  validity = CacheValidity::clean(now, ttl, std::nullopt);
  // Rare: the committer drops a flush's pieces before the file's next flush starts.
  if (data->has_live_snapshot()) data = copy_of(*data);
  snapshot = std::make_shared<const PageSnapshot>(data->snapshot());
  dirty_since_snapshot = RangeSet();
  flush_cursor = sollan_common::types::FileOffset{range.start()};
}

// Returns false when the accumulator takes less than it is offered; flush_cursor then holds the
// progress, so the next call resumes there. Returns true once the page is done, or when it has no
// snapshot (with a warning).
bool CachedDataPage::get_dirty_data(std::uint64_t size_snapshot, std::uint64_t page_start,
                                    const WhiteoutMap& frozen_whiteouts, FlushDataAccumulator& accumulator) {
  check_page_start(page_start, range);
  if (!snapshot) {
    OSTREL_LOG_WARN(log_target,
                    "Attempted to get dirty data from a page which has no snapshot, inode_id={}, page_offset={}",
                    dbg(inode_id), page_start);
    return true;
  }
  std::vector<Range<>> available;
  // Bytes past the frozen file size are never sent. A page [8192,12288) with size 10000 offers
  // only [8192,10000).
  const std::uint64_t end = std::min(size_snapshot, range.end());
  if (page_start < end) available.emplace_back(page_start, end);
  // Frozen whiteouts are cut out here because they are sent as their own zero commands; the map's
  // start order lets the loop stop at the first one starting past the end.
  for (const auto& [start, whiteout] : frozen_whiteouts) {
    if (available.empty() || whiteout.range.start() >= end) break;
    std::vector<Range<>> left;
    for (const Range<>& piece : available) {
      for (const Range<>& rest : piece.subtract(whiteout.range)) left.push_back(rest);
    }
    available = std::move(left);
  }
  const RangeSet filled = snapshot->get_filled_ranges();
  OSTREL_LOG_TRACE(log_target,
                   "[{}] Evaluating writing from cached_page={}, with filled_ranges={}, available_ranges={}",
                   dbg(inode_id), page_start, dbg(filled), dbg(available));
  for (const Range<>& held : filled.ranges()) {
    // Filled ranges are page-relative, so they are shifted to file offsets to match the available
    // ranges.
    const Range<> held_in_file(page_start + held.start(), page_start + held.end());
    for (const Range<>& open : available) {
      const auto piece = intersect(held_in_file, open);
      // Skips pieces already sent in full by an earlier call.
      if (!piece || piece->end() <= flush_cursor.value) continue;
      const std::uint64_t from = std::max(piece->start(), flush_cursor.value);
      // The accumulator gets page-relative bounds. For example, a piece [8192,9000) with the
      // cursor at 8500 is offered as [308,808).
      const std::uint64_t taken = accumulator.add_data(page_start, from - page_start, piece->end() - page_start, snapshot);
      flush_cursor.value = from + taken;
      if (taken < piece->end() - from) return false;
    }
  }
  return true;
}

// A zeroed range that covers the whole of an evictable page is reported as Removed and leaves the
// bytes alone. A dirty zeroing overwrites and records a Dirty entry with its own nonce. A clean
// zeroing spares bytes written since the last snapshot, so newer dirty data survives it, and it
// adds nothing to result.
void CachedDataPage::try_whiteout_range(Range<> zeroed, PageWhiteouts& result, CacheStatus status) {
  const auto overlap = intersect(zeroed, range);
  if (!overlap) return;
  if (*overlap == range && is_evictable()) {
    result.insert_or_assign(range.start(), PageWhiteout{PageWhiteout::Kind::Removed});
    return;
  }
  OSTREL_LOG_TRACE(log_target, "writing zero bytes over page {} to range {}", dbg(range), dbg(*overlap));
  const Range<> in_page = overlap->shift_backward(range.start());
  if (status.is_dirty()) {
    const vfs::RequestNonce nonce = status.get_dirty_nonce();
    write_zeros_over(*data, in_page);
    validity = CacheValidity::Dirty{raised_nonce(validity, nonce)};
    result.insert_or_assign(range.start(), PageWhiteout{PageWhiteout::Kind::Dirty, nonce});
    return;
  }
  std::vector<Range<>> untouched{in_page};
  for (const Range<>& written : dirty_since_snapshot.ranges()) {
    std::vector<Range<>> left;
    for (const Range<>& piece : untouched) {
      for (const Range<>& rest : piece.subtract(written)) left.push_back(rest);
    }
    untouched = std::move(left);
  }
  for (const Range<>& piece : untouched) write_zeros_over(*data, piece);
}

// Only a page dirty with a nonce older than work_start is kept. Its bytes are deep-copied so later
// writes to data cannot change the kept version, and the ticket ties the version to the shared
// kept count.
std::optional<vfs::RequestNonce> CachedDataPage::keep_version_before(
    vfs::RequestNonce work_start, const std::shared_ptr<KeptVersionCount>& kept) {
  const auto* dirty = validity.as_dirty();
  if (dirty == nullptr || dirty->nonce >= work_start) return std::nullopt;
  versions.push_back(PageVersion{dirty->nonce,
                                 std::make_shared<const PageSnapshot>(copy_of(*data)->snapshot()),
                                 KeptVersionTicket(kept)});
  return dirty->nonce;
}

// Requires no snapshot and at least one kept version. The oldest version becomes the snapshot, and
// the whole page is marked as written since it, so a clean zeroing spares all current bytes.
// Returns the next version's nonce, or nullopt when none is left.
std::optional<vfs::RequestNonce> CachedDataPage::snapshot_version_for_flush() {
  if (snapshot) sollan_common::panic("assertion failed: self.snapshot.is_none()");
  if (versions.empty()) sollan_common::panic("assertion failed: !self.versions.is_empty()");
  snapshot = std::move(versions.front().bytes);
  versions.pop_front();
  dirty_since_snapshot = RangeSet();
  (void)dirty_since_snapshot.add_and_get_differences(0, CACHE_PAGE_SIZE);
  flush_cursor = sollan_common::types::FileOffset{range.start()};
  if (versions.empty()) return std::nullopt;
  return versions.front().nonce;
}

// Validity is left as it is; only the frozen copy and the flush progress are dropped.
void CachedDataPage::end_snapshot() {
  snapshot.reset();
  flush_cursor = sollan_common::types::FileOffset{range.start()};
}

// True when the lowest filled byte lies below size. With a page [4096,8192) and size 5000 the
// limit is 904, so a run starting at 100 counts. A size at or before the page start always gives
// false.
bool CachedDataPage::holds_bytes_below(std::uint64_t size) const {
  if (size <= range.start()) return false;
  const std::uint64_t limit = std::min(size, range.end()) - range.start();
  const RangeSet filled = data->get_filled_ranges();
  return !filled.ranges().empty() && filled.ranges().front().start() < limit;
}

void debug_fmt(std::string& out, const CachedDataPage& page) {
  // The snapshot is written by hand as None or Some(...).
  std::string snapshot = "None";
  if (page.snapshot) {
    snapshot = "Some(";
    sollan_common::debug::append(snapshot, *page.snapshot);
    snapshot.push_back(')');
  }
  sollan_common::debug::StructWriter(out, "CachedDataPage")
      .field("inode_id", page.inode_id)
      .field("data", *page.data)
      .field("range", page.range)
      .field("validity", page.validity)
      .field("dirty_since_snapshot", page.dirty_since_snapshot)
      .raw_field("snapshot", snapshot)
      .field("versions", page.versions)
      .field("flush_cursor", page.flush_cursor)
      .field("population_source", page.population_source)
      .finish();
}

}  // namespace ostrel_client::cache::file
