#pragma once
// One cached page of a file: a sparse copy-on-write buffer of `CACHE_PAGE_SIZE` bytes that knows which
// in-page ranges it holds, with the page's freshness and its part in a running flush.
//
// States: clean (until its expiration; expired pages still hold bytes, but reads count them as misses)
// -> dirty (a local write or whiteout; never expires, never evicted) -> frozen (a flush took a snapshot:
// validity clean, snapshot held, writes go to a copy and make it dirty again; never expires, never
// evicted) -> clean again when the flush marks its range clean (the snapshot is dropped). Only a page that
// is neither dirty nor frozen and keeps no version may be evicted.
//
// Versions: when later pending work changes a page whose bytes hold the last change of an earlier pending
// work, the page first keeps its bytes as they are, as a version for that earlier work's flush. Versions
// wait in the order they were kept, oldest first; a flush freezes the oldest instead of the page's own
// bytes, which stay as they are (dirty or clean), and the version is gone once that flush marks it clean.
//
// Every page operation runs under the page's lock, itself taken under its file's metadata lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel_client/cache/file/page_bytes.h"
#include "ostrel_client/cache/file/whiteout.h"
#include "ostrel_client/cache/validity.h"
#include "sollan_common/bytes/range.h"
#include "sollan_common/context/metrics.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache::file {

class FlushDataAccumulator;

// Where a page's latest data came from.
enum class PopulationSource : std::uint8_t { UserRequest, Hint };
// "user_request" or "hint", the label of the cache's hit counter.
std::string_view metric_label(PopulationSource source) noexcept;
// UserRequest or Hint
void debug_fmt(std::string& out, PopulationSource source);

// What a whiteout did to one page: the page is to be removed, or it was zeroed and made dirty.
struct PageWhiteout {
  enum class Kind : std::uint8_t { Removed, Dirty };
  Kind kind;
  vfs::RequestNonce nonce{};  // for Dirty

  friend bool operator==(const PageWhiteout&, const PageWhiteout&) = default;
};
// Removed or Dirty(RequestNonce(3))
void debug_fmt(std::string& out, const PageWhiteout& outcome);
// Keyed by page start.
using PageWhiteouts = std::map<std::uint64_t, PageWhiteout>;

// How many page versions a cache keeps, shared by its pages.
using KeptVersionCount = std::atomic<std::size_t>;

// A page version's place in its cache's count, given back when the version goes (frozen for its flush, or
// dropped with its page). Moving hands it on.
class KeptVersionTicket {
 public:
  explicit KeptVersionTicket(std::shared_ptr<KeptVersionCount> count) noexcept : count_(std::move(count)) {
    ++*count_;
  }
  KeptVersionTicket(KeptVersionTicket&&) noexcept = default;
  KeptVersionTicket& operator=(KeptVersionTicket&& other) noexcept {
    if (this != &other) {
      give_back();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ~KeptVersionTicket() { give_back(); }

 private:
  void give_back() noexcept {
    if (count_) --*count_;
    count_.reset();
  }

  std::shared_ptr<KeptVersionCount> count_;
};

// A page as an earlier pending work left it, kept while later work changes the page.
struct PageVersion {
  vfs::RequestNonce nonce;  // that work's last change of the page
  std::shared_ptr<const PageSnapshot> bytes;
  KeptVersionTicket counted;
};
// PageVersion { nonce: RequestNonce(3), bytes: SnapshottedCowBuffer(..) }
void debug_fmt(std::string& out, const PageVersion& version);

class CachedDataPage {
 public:
  // An empty page [page_start, page_start + CACHE_PAGE_SIZE): dirty with `dirty_nonce` when one is given,
  // else clean until now + ttl. A page whose end does not fit in 64 bits is a broken invariant.
  CachedDataPage(sollan_common::types::InodeIdV1 inode_id, std::uint64_t page_start,
                 std::optional<vfs::RequestNonce> dirty_nonce, PopulationSource source, std::chrono::nanoseconds ttl,
                 Instant now);

  // Lays the held bytes of `requested` (file offsets) that fall in this page over `chain`, the page's first
  // wanted byte at chain position `output_position`. None when the page is clean and expired on `clock`
  // (read only for such a page); else the page's source, even when it holds none of the bytes.
  std::optional<PopulationSource> try_read(std::uint64_t page_start, std::uint64_t output_position,
                                           sollan_common::bytes::Range<> requested, ReadChain& chain,
                                           const sollan_common::context::Clock& clock) const;

  // Stores the bytes of `data` (whose first byte is at file offset `data_offset`) that fall in both
  // `write_range` and this page. Dirty: new bytes win and the page becomes dirty; clean: only the page's
  // gaps are filled, and its freshness is left alone.
  void write_into(std::span<const std::uint8_t> data, sollan_common::bytes::Range<> write_range,
                  std::uint64_t data_offset, std::uint64_t page_start, CacheStatus status, PopulationSource source);

  // Freezes the dirty page for a flush: clean until now + ttl, a snapshot of its buffer, cursor at its start.
  // When pieces of the page's last flush are still held, the page first moves to a copy of its bytes, so
  // that this flush never reads the bytes of that one.
  void snapshot_for_flush(std::chrono::nanoseconds ttl, Instant now);

  // Hands the frozen bytes below `size_snapshot` and outside the frozen whiteouts to the accumulator, from
  // the flush cursor on; false when the accumulator could not take all of them (the cursor says how far it
  // got).
  bool get_dirty_data(std::uint64_t size_snapshot, std::uint64_t page_start, const WhiteoutMap& frozen_whiteouts,
                      FlushDataAccumulator& accumulator);

  // Zeros the part of `range` in this page. A page wholly covered that may be evicted is reported for
  // removal instead. Dirty: the whole overlap, and the page becomes dirty; clean: only bytes not written
  // since the page was frozen.
  void try_whiteout_range(sollan_common::bytes::Range<> range, PageWhiteouts& result, CacheStatus status);

  // Before later work changes the page: when its bytes hold a change older than `work_start`, the first
  // change of the pending work that the new change belongs to, keeps them as a version for the flush of the
  // work that made that older change, counted in `kept`. The kept version's nonce, if one was kept.
  std::optional<vfs::RequestNonce> keep_version_before(vfs::RequestNonce work_start,
                                                       const std::shared_ptr<KeptVersionCount>& kept);
  // Freezes the oldest version for a flush, as `snapshot_for_flush` freezes the page's own bytes, which
  // stay as they are: all of them count as written since. The next oldest version's nonce, if any.
  std::optional<vfs::RequestNonce> snapshot_version_for_flush();

  // Ends the page's part in a flush: the snapshot goes, and what was written since becomes the page's
  // buffer once no piece of the flush holds the snapshot any more.
  void end_snapshot();
  // Whether the page holds a byte below file offset `size`.
  bool holds_bytes_below(std::uint64_t size) const;
  bool is_evictable() const { return !snapshot && !validity.is_dirty() && versions.empty(); }

  sollan_common::types::InodeIdV1 inode_id;
  std::shared_ptr<PageBuffer> data;
  sollan_common::bytes::Range<> range;  // file offsets
  CacheValidity validity;
  sollan_common::bytes::RangeSet dirty_since_snapshot;  // in-page ranges
  std::shared_ptr<const PageSnapshot> snapshot;        // null: not frozen
  std::deque<PageVersion> versions;                    // oldest first
  sollan_common::types::FileOffset flush_cursor;
  PopulationSource population_source;
};

// CachedDataPage { inode_id: .., data: .., range: .., validity: .., dirty_since_snapshot: .., snapshot: ..,
// versions: [..], flush_cursor: .., population_source: .. }
void debug_fmt(std::string& out, const CachedDataPage& page);

}  // namespace ostrel_client::cache::file
