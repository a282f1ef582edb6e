/*
 * Caches file bytes as fixed-size pages plus one block map metadata entry per inode, all keyed
 * within the inode's partition of one of SHARD_COUNT engines picked by inode. Callers first get a
 * metadata reference and then read, insert clean server data, or change the file through a Change,
 * which holds the metadata write lock for its whole lifetime. Every page operation takes the
 * metadata lock before any page lock. Dirty writes record each page's nonce in data_dirty and keep
 * older versions in versioned_pages for the flush. The detail checks stop the task when an entry
 * does not match its key.
 */
#include "ostrel_client/cache/file/file_data_cache.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "entry_checks.h"
#include "ostrel_client/statistics.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::file {

namespace {

using sollan_common::bytes::Range;
using sollan_common::debug::dbg;
using sollan_common::types::FileOffset;
using sollan_common::types::InodeIdV1;

// The first byte that no page can hold: a page's end must fit in 64 bits.
constexpr std::uint64_t kPagesEnd = std::numeric_limits<std::uint64_t>::max() / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE;

// Expands the index pack only to repeat the build SHARD_COUNT times; every shard gets the same
// capacity and builder.
template <std::size_t... I>
std::array<FileDataCache::Engine, SHARD_COUNT> make_shards(const engine::CacheEngineBuilder& builder,
                                                           std::size_t capacity, std::index_sequence<I...>) {
  return {((void)I, builder.build_partitioned<DataKey, DataEntry>(capacity))...};
}

// A page that is absent, or whose try_read returns nothing, counts as a miss. Hits are labelled by
// how the page was populated.
void count_page_lookup(std::optional<PopulationSource> hit) {
  static const statistics::Labels user_request{{"source", "user_request"}, {"type", "data_pages"}};
  static const statistics::Labels hint{{"source", "hint"}, {"type", "data_pages"}};
  static const statistics::Labels miss{{"type", "data_pages"}};
  if (!hit) {
    statistics::increment_counter("client.cache.misses", 1, miss);
  } else {
    statistics::increment_counter("client.cache.hits", 1, *hit == PopulationSource::Hint ? hint : user_request);
  }
}

// Completes as soon as any one of the waits is notified.
boost::asio::awaitable<void> first_of(std::vector<sollan_common::async::Notified> waits) {
  co_await sollan_common::async::select_from(std::move(waits));
}

// The pages that [start, end) touches, in order; the range must not be empty.
template <class F>
void for_each_page(const Range<>& range, F&& visit) {
  // The last page comes from end-1, so a range that ends on a page boundary does not visit the
  // next page. For example, with 4096-byte pages, [4000, 8192) visits pages 0 and 4096.
  const std::uint64_t last = FileOffset{range.end() - 1}.align_to_page(CACHE_PAGE_SIZE).value;
  for (std::uint64_t page = FileOffset{range.start()}.align_to_page(CACHE_PAGE_SIZE).value;; page += CACHE_PAGE_SIZE) {
    visit(page);
    // Breaking on equality before stepping means the start of a page past the last is never
    // computed, even for the highest page.
    if (page == last) break;
  }
}

// Panics if the inode is deleted.
void expect_not_deleted(const BlockmapMetadata& metadata) {
  if (metadata.is_deleted) {
    sollan_common::panic("Attempted to insert data into deleted inode {}",
                         sollan_common::debug::debug(metadata.inode_id));
  }
}

}  // namespace

namespace detail {

// Panics unless the entry holds metadata.
const BlockmapMetadata& expect_metadata(const DataEntry& entry, InodeIdV1 inode) {
  if (const auto* metadata = entry.metadata()) return *metadata;
  sollan_common::panic("consistency issue in cache: inode {} expected DataEntry::Metadata, got {}",
                       sollan_common::debug::debug(inode), sollan_common::debug::debug(entry));
}

// Panics unless the entry holds a page.
const CachedDataPage& expect_page(const DataEntry& entry, InodeIdV1 inode, std::uint64_t page_start) {
  if (const auto* page = entry.page()) return *page;
  panic_missing_page(inode, page_start);
}

void panic_missing_page(InodeIdV1 inode, std::uint64_t page_start) {
  sollan_common::panic("consistency issue in cache: inode {} has dirty data at offset {} but no data page entry",
                       sollan_common::debug::debug(inode), page_start);
}

// Looks up the page entry for a page that the metadata lists as dirty or frozen; a missing entry
// stops the task.
FileDataCache::Engine::Ref dirty_page_ref(const FileDataCache::Engine& shard, InodeIdV1 inode,
                                          std::uint64_t page_start) {
  auto page = shard.get(InodePartition<DataKey>{inode, DataKey::page(page_start)});
  if (!page) panic_missing_page(inode, page_start);
  return std::move(*page);
}

}  // namespace detail

// Capacity is split evenly across the shards, at least 1 each. For example, capacity 100 over 8
// shards gives 12 per shard, 96 in all, and capacity 0 still gives 1 per shard. The engines share
// the cache's clock.
FileDataCache::FileDataCache(std::size_t capacity, std::chrono::nanoseconds ttl,
                             filesystem_status::FileSystemStatus status, std::shared_ptr<const engine::Clock> clock)
    : shards_(make_shards(engine::CacheEngineBuilder(std::move(status), clock),
                          std::max<std::size_t>(capacity / SHARD_COUNT, 1), std::make_index_sequence<SHARD_COUNT>())),
      ttl_(ttl),
      clock_(std::move(clock)) {}

// Finds the inode's metadata entry or inserts fresh metadata, using the reservation if one is
// given. Returns nullopt only when the shard has no space. A found-or-insert lookup has no
// Replaced or OverwriteRejected outcome, so those cases panic.
std::optional<FileDataCache::MetadataRef> FileDataCache::get_or_create_ref(InodeIdV1 inode,
                                                                           std::optional<Reservation> reservation) const {
  auto result = shard_for(inode).get_if_valid_or_insert(
      InodePartition<DataKey>{inode, DataKey::metadata()}, std::move(reservation),
      [inode] { return DataEntry(BlockmapMetadata(inode)); });
  switch (result.kind()) {
    case engine::TryInsertKind::Found:
    case engine::TryInsertKind::Inserted:
      return std::move(result).take_reference();
    case engine::TryInsertKind::NoSpace:
      return std::nullopt;
    case engine::TryInsertKind::Replaced:
      sollan_common::panic("internal error: entered unreachable code: get_or_create_ref cannot return Replaced");
    case engine::TryInsertKind::OverwriteRejected:
      sollan_common::panic(
          "internal error: entered unreachable code: get_or_create_ref cannot return OverwriteRejected");
  }
  // Reached only if the kind holds a value outside the listed enumerators.
  sollan_common::panic("internal error: entered unreachable code");
}

// Reserves a slot for the inode's metadata key, to be passed to get_or_create_ref.
boost::asio::awaitable<std::expected<FileDataCache::Reservation, err::FileError>> FileDataCache::reserve_ref(
    InodeIdV1 inode) const {
  return shard_for(inode).reserve_one(InodePartition<DataKey>{inode, DataKey::metadata()});
}

// Reserves one slot per page the write will touch, in page order, which is the order write
// consumes them. A zero length reserves nothing. For example, offset 4000 with length 200 and
// 4096-byte pages reserves pages 0 and 4096.
boost::asio::awaitable<std::expected<std::vector<FileDataCache::Reservation>, err::FileError>>
FileDataCache::reserve_dirty(InodeIdV1 inode, FileOffset offset, std::uint64_t length) const {
  std::vector<InodePartition<DataKey>> keys;
  const Range<> range = Range<>::with_len(offset.value, length);
  if (!range.empty()) {
    for_each_page(range, [&](std::uint64_t page) { keys.push_back({inode, DataKey::page(page)}); });
  }
  return shard_for(inode).reserve_many(std::move(keys));
}

// Completes when any shard signals a sync request.
boost::asio::awaitable<void> FileDataCache::request_sync_notified() const {
  return first_of(sync_requests());
}

std::vector<sollan_common::async::Notified> FileDataCache::sync_requests() const {
  std::vector<sollan_common::async::Notified> waits;
  waits.reserve(SHARD_COUNT);
  for (const Engine& shard : shards_) waits.push_back(shard.request_sync_notified());
  return waits;
}

// Holds the metadata read lock throughout and returns the bytes found together with the known file
// size. A known size clamps the length; with no known size, the length is left as asked. Absent
// pages leave gaps in the chain, and whiteouts are applied over the wanted range last.
CachedRead FileDataCache::read(const MetadataRef& reference, FileOffset offset, std::uint64_t length) const {
  const InodeIdV1 inode = reference.key().inode_id;
  const Engine& shard = shard_for(inode);
  const auto guard = reference.read();
  const BlockmapMetadata& metadata = detail::expect_metadata(*guard, inode);
  OSTREL_LOG_TRACE(log_target, "Reading from cache from {}, len={}, state={}", offset.value, length, dbg(metadata));
  if (metadata.is_deleted) {
    sollan_common::panic("Attempted to read from deleted inode {}", sollan_common::debug::debug(inode));
  }
  CachedRead result{ReadChain(), metadata.current_file_size};
  if (const auto size = metadata.current_file_size) {
    // An offset past the size returns an empty chain with a warning. An offset equal to the size
    // passes and clamps to length 0.
    if (*size < offset.value) {
      OSTREL_LOG_WARN(log_target,
                      "Attempted to read from a file that is smaller than the offset: current_file_size={}, offset={}",
                      *size, offset.value);
      return result;
    }
    // For example, with size 10000, offset 8000 and length 4096, the length becomes 2000.
    length = std::min(length, *size - offset.value);
  }
  // Nothing is left to read: no page may be asked for an empty part of itself.
  if (length == 0) return result;
  const Range<> wanted = Range<>::with_len(offset.value, length);
  for_each_page(wanted, [&](std::uint64_t page_start) {
    std::optional<PopulationSource> hit;
    const auto page = shard.get(InodePartition<DataKey>{inode, DataKey::page(page_start)});
    if (!page) {
      OSTREL_LOG_TRACE(log_target, "Attempted to read from non-existent cache page {}", page_start);
    } else {
      const auto page_guard = page->read();
      const CachedDataPage& cached = detail::expect_page(*page_guard, inode, page_start);
      // The second argument is where this page's bytes start within the result. For the first page
      // it is 0; with offset 4000, page 4096 lands at 96.
      hit = cached.try_read(page_start, std::max(page_start, offset.value) - offset.value, wanted, result.chain, *clock_);
    }
    count_page_lookup(hit);
  });
  // Whiteouts are applied after every page has contributed, so they are laid over whatever the
  // pages supplied.
  metadata.whiteout_cache.apply_whiteouts_over(wanted, offset.value, result.chain);
  return result;
}

// Caches clean bytes from a server answer or a hint under the metadata write lock. Parts under any
// whiteout are dropped. Pages are created as needed without a reservation, and a page with no room
// is skipped while the rest are still tried.
void FileDataCache::insert(const MetadataRef& reference, FileOffset offset,
                           std::span<const std::uint8_t> data, PopulationSource source) const {
  const InodeIdV1 inode = reference.key().inode_id;
  const Engine& shard = shard_for(inode);
  const CacheStatus status = CacheStatus::clean();
  OSTREL_LOG_TRACE(log_target, "Inserting data from offset={} to offset={}, status={}", offset.value,
                   offset.value + data.size(), dbg(status));
  const auto guard = reference.write();
  const BlockmapMetadata& metadata = detail::expect_metadata(*guard, inode);
  expect_not_deleted(metadata);
  // An overflow-free form of offset + size <= kPagesEnd.
  if (data.size() > kPagesEnd || offset.value > kPagesEnd - data.size()) {
    // Server answers and hints are not trusted to place their bytes within a file.
    OSTREL_LOG_DEBUG(log_target, "Skipped clean data for inode {} at offset={}, len={}: beyond the last page",
                     dbg(inode), offset.value, data.size());
    return;
  }
  std::vector<Range<>> ranges{Range<>::with_len(offset.value, data.size())};
  // Each whiteout is cut out of the surviving pieces. For example, [0, 8192) minus [1000, 2000)
  // leaves [0, 1000) and [2000, 8192).
  for (const auto& [start, whiteout] : metadata.whiteout_cache.whiteouts) {
    std::vector<Range<>> left;
    for (const Range<>& piece : ranges) {
      for (const Range<>& rest : piece.subtract(whiteout.range)) left.push_back(rest);
    }
    ranges = std::move(left);
  }
  const Instant now = clock_->now();
  for (const Range<>& range : ranges) {
    // An empty insert touches no page.
    if (range.empty()) continue;
    for_each_page(range, [&](std::uint64_t page_start) {
      auto inserted = shard.get_if_valid_or_insert(
          InodePartition<DataKey>{inode, DataKey::page(page_start)}, std::nullopt,
          [&] { return DataEntry(CachedDataPage(inode, page_start, std::nullopt, source, ttl_, now)); });
      // No room: the bytes are not cached.
      if (inserted.kind() == engine::TryInsertKind::NoSpace) return;
      // The return above leaves only this page's visit, so later pages of the range are still
      // tried.
      const auto page = std::move(inserted).take_reference();
      const auto page_guard = page->write();
      // Copies into this page only the part of data that lies inside both the range and the page;
      // offset.value maps file offsets to data indices.
      detail::expect_page(*page_guard, inode, page_start)
          .write_into(data, range, offset.value, page_start, status, source);
    });
  }
}

// The returned Change keeps the metadata write-locked until it is destroyed.
FileDataCache::Change FileDataCache::change(const MetadataRef& metadata) const {
  return Change(*this, metadata);
}

// metadata_ points into the entry that guard_ locks, so it is valid only while this Change lives.
FileDataCache::Change::Change(const FileDataCache& cache, const MetadataRef& metadata)
    : cache_(&cache),
      guard_(metadata.write()),
      metadata_(&detail::expect_metadata(*guard_, metadata.key().inode_id)) {}

void FileDataCache::Change::write(std::vector<Reservation> reservations, FileOffset offset,
                                  std::span<const std::uint8_t> data, std::uint64_t file_size,
                                  DirtyChange change) {
  cache_->write(*metadata_, std::move(reservations), offset, data, file_size, change);
}

void FileDataCache::Change::deallocate(FileOffset offset, std::uint64_t length, std::uint64_t new_size,
                                       DirtyChange change) {
  cache_->deallocate(*metadata_, offset, length, new_size, change);
}

// Only the change's work_start is used when resizing here; the nonce plays no part.
void FileDataCache::Change::set_file_size(std::uint64_t new_size, DirtyChange change) {
  cache_->set_metadata_file_size(*metadata_, new_size, change.work_start);
}

// Dirty write under the caller's metadata lock. For each touched page, it takes the next
// reservation if one is left, finds or inserts the page, keeps a version, writes the bytes and
// records the nonce in data_dirty. Then it applies the new size and clears the whiteouts the write
// covers. Dirty bytes cannot be dropped, so a page with no room stops the task.
void FileDataCache::write(BlockmapMetadata& metadata, std::vector<Reservation> reservations,
                          FileOffset offset, std::span<const std::uint8_t> data, std::uint64_t file_size,
                          DirtyChange change) const {
  const InodeIdV1 inode = metadata.inode_id;
  const Engine& shard = shard_for(inode);
  const CacheStatus status = CacheStatus::dirty(change.nonce);
  OSTREL_LOG_TRACE(log_target, "Inserting data from offset={} to offset={}, status={}", offset.value,
                   offset.value + data.size(), dbg(status));
  expect_not_deleted(metadata);
  const Range<> written = Range<>::with_len(offset.value, data.size());
  const Instant now = clock_->now();
  std::size_t next_reservation = 0;
  // An empty write touches no page.
  if (!written.empty()) {
    for_each_page(written, [&](std::uint64_t page_start) {
      std::optional<Reservation> reservation;
      // Reservations are used in page order; pages beyond the reservations given are inserted
      // without one.
      if (next_reservation < reservations.size()) {
        reservation.emplace(std::move(reservations[next_reservation++]));
      }
      auto inserted = shard.get_if_valid_or_insert(
          InodePartition<DataKey>{inode, DataKey::page(page_start)}, std::move(reservation), [&] {
            return DataEntry(
                CachedDataPage(inode, page_start, change.nonce, PopulationSource::UserRequest, ttl_, now));
          });
      if (inserted.kind() == engine::TryInsertKind::NoSpace) {
        sollan_common::panic("Attempted to write to a non-existent cache page {} for inode {}, but the status is dirty",
                             page_start, sollan_common::debug::debug(inode));
      }
      const auto page = std::move(inserted).take_reference();
      {
        const auto page_guard = page->write();
        CachedDataPage& cached = detail::expect_page(*page_guard, inode, page_start);
        // Runs before write_into so that any version kept holds the page's bytes from before this
        // write.
        keep_version(metadata, cached, change.work_start);
        cached.write_into(data, written, offset.value, page_start, status, PopulationSource::UserRequest);
      }
      // A newer nonce replaces the page's older one.
      metadata.data_dirty.insert_or_assign(page_start, change.nonce);
    });
  }
  // Runs after data_dirty is updated, so the size pass also reviews the pages just written.
  set_metadata_file_size(metadata, file_size, change.work_start);
  metadata.whiteout_cache.clear_whiteout_on_write(written, change.work_start);
}

// Asks the page to keep a version for work that started before work_start. When one is kept, the
// page is listed in versioned_pages under the returned nonce.
void FileDataCache::keep_version(BlockmapMetadata& metadata, CachedDataPage& page,
                                 vfs::RequestNonce work_start) const {
  if (const auto kept = page.keep_version_before(work_start, kept_versions_)) {
    // A page that keeps versions already has its oldest noted.
    metadata.versioned_pages.try_emplace(page.range.start(), *kept);
  }
}

// Does nothing when the size is unchanged; a first known size counts as a change. Dirty pages that
// end at or below the new size stay dirty. Others stay dirty only if they hold bytes below it; if
// not, a version is kept and the page turns clean with a fresh TTL. For example, at size 5000,
// page 0 (end 4096) stays dirty, while page 4096 is checked.
void FileDataCache::set_metadata_file_size(BlockmapMetadata& metadata, std::uint64_t new_size,
                                           vfs::RequestNonce work_start) const {
  if (metadata.current_file_size == new_size) return;
  const Engine& shard = shard_for(metadata.inode_id);
  metadata.current_file_size = new_size;
  metadata.whiteout_cache.set_file_size(new_size, work_start);
  const Instant now = clock_->now();
  DirtyPages kept;
  for (const auto& [page_start, nonce] : metadata.data_dirty) {
    if (page_start + CACHE_PAGE_SIZE <= new_size) {
      // data_dirty is walked in key order, so appending at the end keeps kept in the same order.
      kept.emplace_hint(kept.end(), page_start, nonce);
      continue;
    }
    const auto page = detail::dirty_page_ref(shard, metadata.inode_id, page_start);
    bool still_dirty;
    {
      const auto page_guard = page.write();
      CachedDataPage& cached = detail::expect_page(*page_guard, metadata.inode_id, page_start);
      // Bytes past the size stay: reads never pass it, and a later growth zeros them with a whiteout.
      still_dirty = cached.holds_bytes_below(new_size);
      if (!still_dirty) {
        keep_version(metadata, cached, work_start);
        cached.validity = CacheValidity::clean(now, ttl_, std::nullopt);
      }
    }
    if (still_dirty) kept.emplace_hint(kept.end(), page_start, nonce);
  }
  metadata.data_dirty = std::move(kept);
}

}  // namespace ostrel_client::cache::file
